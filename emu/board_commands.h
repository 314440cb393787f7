// The commands a person or a bench script gives the emulated board while it runs, in the same
// words through the debugger's `monitor` and the control port: one table, one answer line each.
#ifndef EMU_BOARD_COMMANDS_H
#define EMU_BOARD_COMMANDS_H

#include <functional>
#include <string>
#include <vector>

#include "emu/emulator.h"
#include "sim/scene.h"

namespace emu {

// `scene D [W A]`: the words after "scene" into one object, under the command line's rules;
// returns what is wrong with them, empty when they make one.
using SceneObjectReader = std::function<std::string(const std::vector<std::string> &words, sim::SceneObject &object)>;

// How the core is held, which only who holds it knows: the GDB server, or a run without one.
struct CoreHold {
    // Board and chip back to power-up, the core then halted or running; returns the PC it starts at.
    std::function<uint32_t(bool halted)> reset;
    // Stops the core where it is; returns whether it was running. Empty where nobody could let it
    // go again (no debugger): `halt` and `reset halt` are then refused.
    std::function<bool()> halt;
};

// The core of a run without a debugger: a reset lets it run on from its vector, nobody halts it.
CoreHold freeRunningCore(Emulator &emulator);

struct BoardCommandTarget {
    Emulator &emulator;
    SceneObjectReader sceneObject;  // empty: `scene` is refused
    CoreHold core;
    // Makes a change to the board (scene, unplug, plug, glitch) for whoever keeps its history;
    // empty: the change is made straight away.
    std::function<void(const std::function<void()> &change)> changing;
};

// Runs one command line and returns its answer: one line, ending in a line feed. An empty line
// or `help` lists the commands, `help NAME` tells one; a command given wrong words says its usage.
std::string runBoardCommand(const std::string &line, const BoardCommandTarget &target);

}  // namespace emu

#endif
