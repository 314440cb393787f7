// The scene over time and its file: where each object stands between rows, and every way a file
// can be wrong, with the line that says so.
#include "sim/scene.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "protocol/input_error.h"
#include "sim/scene_file.h"

namespace {

sim::Scene parsed(const std::string &text)
{
    try {
        return sim::parseSceneFile(text);
    } catch (const protocol::InputError &e) {
        ADD_FAILURE() << e.what();
        return {};
    }
}

// The one-line reason a scene file is refused, or "" when it is not.
std::string refusal(const std::string &text)
{
    try {
        sim::parseSceneFile(text);
    } catch (const protocol::InputError &e) {
        return e.what();
    }
    return "";
}

TEST(Scene, ObjectsMoveLinearlyOrStepAndComeAndGo)
{
    const sim::Scene scene = parsed(
        "# a target walks in, a second one appears and leaves\n"
        "time_s,distance_m,width_us,amplitude,distance_m,mode\n"
        "\n"
        "1,4.0,320,0.5,,\n"
        "3,2.0,480,1.0,5.0,step\r\n"
        "5, 1.0 ,,,6.0,linear\n"
        "7,1.0,,,,\n");
    struct Case {
        double seconds;
        std::vector<double> metres;
        double width, amplitude;  // of the first object
    };
    const Case cases[] = {
        {0.0, {4.0}, 320, 0.5},       // before the first row: the first row
        {1.0, {4.0}, 320, 0.5},       //
        {2.0, {3.0}, 400, 0.75},      // halfway: every figure halfway
        {3.0, {2.0, 5.0}, 480, 1.0},  // the second object is there from its row on
        {4.0, {2.0, 5.0}, 480, 1.0},  // step: held until the next row
        {5.0, {1.0, 6.0}, 320, 0.5},  // empty cells: the defaults
        {6.0, {1.0, 6.0}, 320, 0.5},  // the next row lacks it: held, not moved
        {9.0, {1.0}, 320, 0.5},       // after the last row: the last row
    };
    // In time's order, as a run reads the rows, and backwards, as after a reset.
    for (size_t k = 0; k < 2 * std::size(cases); ++k) {
        const Case &c = k < std::size(cases) ? cases[k] : cases[2 * std::size(cases) - 1 - k];
        SCOPED_TRACE(c.seconds);
        const std::vector<sim::SceneObject> at = scene.at(c.seconds);
        ASSERT_EQ(at.size(), c.metres.size());
        for (size_t i = 0; i < at.size(); ++i) EXPECT_DOUBLE_EQ(at[i].distanceMetres, c.metres[i]);
        EXPECT_DOUBLE_EQ(at[0].widthMicroseconds, c.width);
        EXPECT_DOUBLE_EQ(at[0].amplitude, c.amplitude);
    }
    EXPECT_TRUE(scene.moves());
    EXPECT_FALSE(sim::Scene(sim::defaultScene()).moves());
    EXPECT_EQ(sim::Scene(sim::defaultScene()).at(100).size(), 1u);
    EXPECT_TRUE(sim::Scene().at(0).empty());
}

TEST(SceneFile, EachFaultIsOneLineWithItsLineNumber)
{
    struct Case {
        const char *text;
        const char *error;  // the start of the message
    };
    const Case cases[] = {
        {"", "line 1: no header"},
        {"# only a comment\n\n", "line 2: no header"},
        {"time_s,distance_m\n", "line 1: no rows after the header"},
        {"distance_m,time_s\n0,1\n", "line 1: time_s must be the first column"},
        {"time_s,time_s,distance_m\n", "line 1: time_s must be the first column"},
        {"time_s,speed\n", "line 1: column 2 is named 'speed'"},
        {"time_s,width_us,distance_m\n", "line 1: width_us in column 2 follows no distance_m"},
        {"time_s,distance_m,amplitude,amplitude\n", "line 1: amplitude twice for one object"},
        {"time_s,mode\n", "line 1: no distance_m column"},
        {"time_s,distance_m,mode,mode\n", "line 1: mode twice"},
        {"time_s,distance_m\n0,1\n1,2,3\n", "line 3: 3 cells where the header names 2"},
        {"time_s,distance_m\n0,1\n# gap\n\n0.5,x\n", "line 5: column 2 (distance_m): 'x' is not a distance"},
        {"time_s,distance_m\n0,-1\n", "line 2: column 2 (distance_m): '-1' is not a distance"},
        {"time_s,distance_m\n0,nan\n", "line 2: column 2 (distance_m): 'nan' is not a distance"},
        {"time_s,distance_m\n-1,1\n", "line 2: column 1 (time_s): '-1' is not a time"},
        {"time_s,distance_m\n,1\n", "line 2: column 1 (time_s): '' is not a time"},
        {"time_s,distance_m\n0,1\n2,1\n1,1\n", "line 4: time '1' s does not come after the row before it"},
        {"time_s,distance_m\n0,1\n0,1\n", "line 3: time '0' s does not come after"},
        {"time_s,distance_m,width_us\n0,1,-5\n", "line 2: column 3 (width_us): '-5' is not an echo width"},
        {"time_s,distance_m,amplitude\n0,1,1.5\n", "line 2: column 3 (amplitude): '1.5' is not an amplitude"},
        {"time_s,distance_m,mode\n0,1,smooth\n", "line 2: column 3 (mode): 'smooth' is not linear or step"},
        {"time_s,distance_m\n0,1\x01\n", "line 2: column 2 (distance_m): '1\\x01' is not a distance"},
        // Another kind of file: named by its line, its text not shown.
        {"root:x:0:0:root:/root:/bin/bash\n", "line 1: not a scene file: its first row does not name the columns"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const std::string error = refusal(c.text);
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
    // A long cell is cut in the message.
    for (const std::string &text : {"time_s,distance_m\n0," + std::string(5000, '9') + "x\n",
                                    "time_s,distance_m\n1,1\n0." + std::string(5000, '1') + ",1\n"}) {
        const std::string error = refusal(text);
        EXPECT_FALSE(error.empty());
        EXPECT_LT(error.size(), 120u) << error;
    }
}

std::string shipped(const char *name)
{
    std::ifstream in(std::string(RANVALE_SCENES_DIR) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(in.good() || in.eof()) << name;
    return text.str();
}

// The scenes the project ships: a target walking in from 4 m to 0.3 m and back out; two objects
// crossing, so that the nearest is first one and then the other.
TEST(SceneFile, ShippedScenes)
{
    const sim::Scene walk = parsed(shipped("walk.csv"));
    ASSERT_TRUE(walk.moves());
    double nearest = 100, farthest = 0;
    for (double t = 0; t <= walk.row(walk.rowCount() - 1).seconds; t += 0.05) {
        ASSERT_EQ(walk.at(t).size(), 1u);
        nearest = std::min(nearest, walk.at(t).front().distanceMetres);
        farthest = std::max(farthest, walk.at(t).front().distanceMetres);
    }
    EXPECT_DOUBLE_EQ(nearest, 0.3);
    EXPECT_DOUBLE_EQ(farthest, 4.0);
    EXPECT_DOUBLE_EQ(walk.at(0).front().distanceMetres, 4.0);
    EXPECT_DOUBLE_EQ(walk.at(walk.row(walk.rowCount() - 1).seconds).front().distanceMetres, 4.0);

    const sim::Scene crossing = parsed(shipped("crossing.csv"));
    const double end = crossing.row(crossing.rowCount() - 1).seconds;
    const std::vector<sim::SceneObject> first = crossing.at(0), last = crossing.at(end);
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(last.size(), 2u);
    EXPECT_LT(first[0].distanceMetres, first[1].distanceMetres);
    EXPECT_GT(last[0].distanceMetres, last[1].distanceMetres) << "they have swapped places";
}

}  // namespace
