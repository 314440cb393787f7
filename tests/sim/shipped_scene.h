// The scene files the project ships, read by the tests that run them.
#ifndef TESTS_SIM_SHIPPED_SCENE_H
#define TESTS_SIM_SHIPPED_SCENE_H

#include <fstream>
#include <sstream>
#include <string>

namespace expected {

// The text of a scene file the project ships.
inline std::string shippedScene(const std::string &name)
{
    std::ifstream in(std::string(RANVALE_SCENES_DIR) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace expected

#endif
