// Scene files at their 16 MB bound, each of a shape that once cost the most memory per byte: held
// as their text and an index of their rows, none may cost more than a small multiple of its size.
#include <string>
#include <vector>

#include "hostile_inputs.h"

namespace hostile {

namespace {

constexpr size_t kSceneBound = 16 << 20;

// A header, then rows from `row(i)` for i = 0, 1, ... as long as the file stays within the bound.
template <typename RowText>
std::string sceneOfRows(const std::string &header, RowText row)
{
    std::string text = header;
    for (size_t i = 0;; ++i) {
        const std::string next = row(i);
        if (text.size() + next.size() > kSceneBound) return text;
        text += next;
    }
}

std::string columns(int objects)
{
    std::string header = "time_s";
    for (int i = 0; i < objects; ++i) header += ",distance_m";
    return header + "\n";
}

}  // namespace

std::vector<Row> sceneRows()
{
    // 1.7 million rows of one object; rows of 1000 empty cells; rows of 1000 objects of 2 bytes each.
    // Made when a row runs: the table is built in every test's process.
    using Maker = std::string (*)();
    const std::vector<std::pair<std::string, Maker>> shapes = {
        {"many_rows", [] { return sceneOfRows(columns(1), [](size_t i) { return std::to_string(i) + ",1\n"; }); }},
        {"empty_cells",
         [] { return sceneOfRows(columns(1000), [](size_t i) { return std::to_string(i) + std::string(1000, ',') + "\n"; }); }},
        {"many_objects", [] {
             return sceneOfRows(columns(1000), [](size_t i) {
                 std::string r = std::to_string(i);
                 for (int k = 0; k < 1000; ++k) r += ",1";
                 return r + "\n";
             });
         }},
    };
    auto scene = [](Maker make) { return [make](const std::string &dir) { writeFile(dir + "/big.csv", make()); }; };
    std::vector<Row> rows;
    // 16 MB of them took 317 MB to 1.1 GB in ranvale_sim and 481 MB to 1.6 GB in ranvale_emu.
    for (const auto &[program, name] : {std::pair{RANVALE_SIM_PATH, "ranvale_sim"}, {RANVALE_EMU_PATH, "ranvale_emu"}}) {
        const std::string tag = std::string(name).substr(8);  // sim, emu
        for (const auto &[shape, make] : shapes)
            rows.push_back(Row(tag + "_scene_of_16_mb_" + shape)
                               .run(program, name, {"--scene", "{dir}/big.csv", "--lines", "1"})
                               .make(scene(make))
                               .reports(0, "1 line in")
                               .memory(100));
    }
    rows.push_back(Row("emu_scenario_scene_of_16_mb_many_rows")
                       .run(RANVALE_EMU_PATH, "ranvale_emu", {"--scenario", "{dir}/s.yaml"})
                       .file("s.yaml", "duration: 5\nscene: big.csv\nexpect: [{name: a line, appears: Distance}]\n")
                       .make(scene(shapes.front().second))
                       .reports(0, "2 of 2 met")
                       .memory(100));
    rows.push_back(Row("sim_scene_of_too_many_objects")
                       .run(RANVALE_SIM_PATH, "ranvale_sim", {"--scene", "{dir}/wide.csv"})
                       .file("wide.csv", columns(1001) + "0" + std::string(1001, ',') + "\n")
                       .fails(2, "wide.csv: line 1: more than 1000 distance_m columns: a scene holds at most 1000 objects"));
    return rows;
}

}  // namespace hostile
