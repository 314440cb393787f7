// A missing dependency stops the configure and names the Debian package to install.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "run_program.h"

namespace {

struct Hidden {
    const char *name;
    const char *environment;  // assignments that hide a dependency from the configure
    const char *options;      // or configure options that do
    const char *package;      // the Debian package the error must name
    const char *present;      // and one it must not, as nothing hid it
};

class MissingDependency : public ::testing::TestWithParam<Hidden> {};

TEST_P(MissingDependency, ConfigureFailsNamingThePackage)
{
    char dir[] = "/tmp/ranvale_configure_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const testsupport::ProgramRun run =
        testsupport::runProgram("env", std::string(GetParam().environment) + " '" + CMAKE_COMMAND_PATH + "' -S '" +
                                           RANVALE_SOURCE_DIR + "' -B '" + dir + "' " + GetParam().options);
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
    EXPECT_NE(run.status, 0) << run.out;
    EXPECT_NE(run.err.find(std::string("install the Debian package ") + GetParam().package), std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find(GetParam().present), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    HostBuild, MissingDependency,
    ::testing::Values(Hidden{"pkgconfig_module", "PKG_CONFIG_LIBDIR=/nonexistent", "", "libunicorn-dev", "libasio-dev"},
                      Hidden{"cmake_package", "", "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON", "libgtest-dev",
                             "libunicorn-dev"},
                      Hidden{"python_module", "PYTHONPATH=" HIDDEN_PYTHON_DIR, "", "python3-pyelftools",
                             "python3-serial"},
                      Hidden{"header_only_library", "",
                             "-DCMAKE_FIND_ROOT_PATH=/nonexistent "
                             "-DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY",
                             "libasio-dev", "libgtest-dev"},
                      Hidden{"command_line_library", "",
                             "-DCMAKE_FIND_ROOT_PATH=/nonexistent "
                             "-DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY",
                             "libcli11-dev", "libgtest-dev"}),
    [](const ::testing::TestParamInfo<Hidden> &info) { return std::string(info.param.name); });

}  // namespace
