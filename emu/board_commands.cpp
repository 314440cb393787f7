/*
 * Splits a typed line into a verb and words, looks the verb up in one table and returns the answer
 * as text with a line feed added. The table drives the dispatch, the word-count check, the usage
 * text and the help list, so a new command needs a function and a row. Handlers act on the
 * emulator in the target they are given and keep no state of their own. Reset and halt go through
 * the core's hooks, while changes to the scene or the chip's power pass through `change`.
 */
#include "emu/board_commands.h"

#include <cstdio>
#include <sstream>

#include "protocol/counted.h"
#include "protocol/hex.h"

namespace emu {

namespace {

using Words = std::vector<std::string>;

struct Command {
    const char *name;
    const char *usage;  // the name and its words
    const char *what;
    size_t minWords, maxWords;  // after the name
    std::string (*run)(const Words &words, const BoardCommandTarget &target);
};

std::string at(const Emulator &emulator)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6f s", emulator.seconds());
    return text;
}

// The change a command makes, through whoever keeps the board's history.
void change(const BoardCommandTarget &t, const std::function<void()> &make)
{
    // The callers read results their closures stored in local variables as soon as this returns,
    // so `changing` must run `make` before it returns, not queue it.
    if (t.changing) t.changing(make);
    else make();
}

const char kNoDebugger[] = "needs a debugger to hold the core for (--gdb PORT)";

std::string reset(const Words &words, const BoardCommandTarget &t)
{
    // Held by default where a debugger can let it go, as a probe does; running on where none can.
    const bool halted = words.empty() ? static_cast<bool>(t.core.halt) : words[0] == "halt";
    // Refused before anything is reset, so the board keeps its state. A bare `reset` never ends
    // here, since it asks for a halt only where the hook exists.
    if (halted && !t.core.halt) return "reset halt: " + std::string(kNoDebugger);
    const uint32_t entry = t.core.reset(halted);
    return "board and chip at power-up, the core " + std::string(halted ? "halted at" : "running from") +
           " its reset vector " + protocol::hexAddress(entry);
}

std::string halt(const Words &, const BoardCommandTarget &t)
{
    if (!t.core.halt) return "halt: " + std::string(kNoDebugger);
    // The hook runs before the program counter is read, so the address is where the core stopped.
    // A core already halted gets the other wording.
    const bool wasRunning = t.core.halt();
    return std::string(wasRunning ? "the core halted at " : "the core is halted at ") +
           protocol::hexAddress(t.emulator.machine().reg(CoreRegister::pc));
}

std::string cycles(const Words &, const BoardCommandTarget &t)
{
    const InstructionCounts n = t.emulator.machine().instructionCounts();
    char text[160];
    std::snprintf(text, sizeof text, "virtual time %.6f s, cycle %llu, %s executed, %llu charged", t.emulator.seconds(),
                  static_cast<unsigned long long>(t.emulator.machine().cycles()),
                  protocol::counted(n.executed, "instruction", "instructions").c_str(),
                  static_cast<unsigned long long>(n.charged));
    return text;
}

std::string scene(const Words &words, const BoardCommandTarget &t)
{
    // An empty std::function throws when called, so a board without a reader is answered here.
    if (!t.sceneObject) return "scene: not on this board";
    sim::SceneObject object;
    const std::string wrong = t.sceneObject(words, object);
    if (!wrong.empty()) return "scene: " + wrong;
    // Reached only once the reader accepted the words, so a bad line leaves the scene as it was.
    // The new list holds this one object and no other.
    change(t, [&] { t.emulator.chip().setScene({object}); });
    char text[160];
    std::snprintf(text, sizeof text, "scene: one object at %g m, echo width %g us, amplitude %g, from %s",
                  object.distanceMetres, object.widthMicroseconds, object.amplitude, at(t.emulator).c_str());
    return text;
}

std::string unplug(const Words &, const BoardCommandTarget &t)
{
    bool done = false;
    // The chip's own result tells whether anything changed; `plug` and `glitch` work the same way.
    change(t, [&] { done = t.emulator.chip().unplug(t.emulator.seconds()); });
    if (!done) return "unplug: the chip is already unplugged";
    return "chip unplugged at " + at(t.emulator) + ": it hears nothing and drives nothing until plug";
}

std::string plug(const Words &, const BoardCommandTarget &t)
{
    bool done = false;
    change(t, [&] { done = t.emulator.chip().plug(t.emulator.seconds()); });
    if (!done) return "plug: the chip is plugged in";
    return "chip plugged in at " + at(t.emulator) + ": it starts from power-up";
}

std::string glitch(const Words &, const BoardCommandTarget &t)
{
    bool done = false;
    change(t, [&] { done = t.emulator.chip().glitch(t.emulator.seconds()); });
    if (!done) return "glitch: the chip is unplugged";
    return "chip power glitch at " + at(t.emulator) + ": its register image and any measurement lost";
}

const Command kCommands[] = {
    {"reset", "reset [halt|run]", "board and chip to power-up, the core halted or running", 0, 1, reset},
    {"halt", "halt", "the core stops where it is", 0, 0, halt},
    {"cycles", "cycles", "virtual time, cycle count and instructions", 0, 0, cycles},
    {"scene", "scene D [W A]", "one object at D metres, echo width W us, amplitude A, from now on", 1, 3, scene},
    {"unplug", "unplug", "the chip unplugged: it hears nothing and drives nothing", 0, 0, unplug},
    {"plug", "plug", "the chip plugged back in, from power-up", 0, 0, plug},
    {"glitch", "glitch", "a glitch of the chip's power: its state lost", 0, 0, glitch},
};

std::string commandList()
{
    std::string list = "commands:";
    // Only the first entry follows the colon and gets a plain space; the others get a comma. A
    // usage text ending in a colon would break this.
    for (const Command &c : kCommands) list += std::string(list.back() == ':' ? " " : ", ") + c.usage;
    return list + " (help NAME tells one)";
}

std::string usage(const Command &c) { return "usage: " + std::string(c.usage) + " (" + c.what + ")"; }

}  // namespace

CoreHold freeRunningCore(Emulator &emulator)
{
    // `halt` stays empty, which makes `reset` choose running and refuse `reset halt`, so the flag
    // can be ignored below. The closure keeps a reference: the emulator must outlive the returned
    // hooks.
    CoreHold core;
    core.reset = [&emulator](bool) {
        emulator.reset();
        emulator.machine().startAtReset();
        return emulator.machine().reg(CoreRegister::pc);
    };
    return core;
}

std::string runBoardCommand(const std::string &line, const BoardCommandTarget &target)
{
    std::istringstream in(line);
    // On a blank line the extraction fails and leaves `verb` empty, which is then handled as
    // `help`.
    std::string verb;
    in >> verb;
    Words words;
    for (std::string w; in >> w;) words.push_back(w);
    if (verb.empty() || verb == "help") {
        if (words.empty()) return commandList() + "\n";
        for (const Command &c : kCommands)
            if (words.size() == 1 && words[0] == c.name) return usage(c) + "\n";
        std::string asked;
        for (const std::string &w : words) asked += (asked.empty() ? "" : " ") + w;
        return "help: '" + protocol::escapedText(asked) + "' is not a command; " + commandList() + "\n";
    }
    for (const Command &c : kCommands) {
        if (verb != c.name) continue;
        // The table checks only the count: `scene 2 100` has two words, within 1 to 3, so it
        // reaches the reader, while `cycles now` gets the usage. `reset` also has its word checked
        // here, because its handler takes anything but `halt` as `run`.
        const bool fits = words.size() >= c.minWords && words.size() <= c.maxWords &&
                          (c.run != reset || words.empty() || words[0] == "halt" || words[0] == "run");
        return (fits ? c.run(words, target) : usage(c)) + "\n";
    }
    return "'" + protocol::escapedText(verb) + "' is not a command; " + commandList() + "\n";
}

}  // namespace emu
