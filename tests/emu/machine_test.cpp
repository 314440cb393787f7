// The emulated CPU on small hand-assembled images: cycle charging per block, the delay loop's
// closed form, and every way a run can go wrong.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "emu/emulator.h"
#include "emu/thumb_timing.h"

namespace {

using emu::FaultKind;
using emu::Timing;

// Decoded costs of single instructions, the core's cycle table.
TEST(ThumbTiming, CyclesOfEachInstructionKind)
{
    struct Case {
        const char *name;
        uint16_t first, second;
        unsigned length, cycles;
        bool conditional, faults;
    };
    const Case cases[] = {
        {"movs r0, #1", 0x2001, 0, 2, 1, false, false},
        {"adds r2, r1, #1", 0x1C4A, 0, 2, 1, false, false},
        {"cmp r0, r1", 0x4288, 0, 2, 1, false, false},
        {"muls r0, r1", 0x4348, 0, 2, emu::kMultiplyCycles, false, false},
        {"nop", 0xBF00, 0, 2, 1, false, false},
        {"yield", 0xBF10, 0, 2, 1, false, false},
        {"wfe", 0xBF20, 0, 2, 2, false, false},
        {"wfi", 0xBF30, 0, 2, 2, false, false},
        {"sev", 0xBF40, 0, 2, 1, false, false},
        {"ldr r0, [pc, #12]", 0x4803, 0, 2, 2, false, false},
        {"str r1, [r0]", 0x6001, 0, 2, 2, false, false},
        {"ldrb r1, [r0, r2]", 0x5C81, 0, 2, 2, false, false},
        {"str r0, [sp, #4]", 0x9001, 0, 2, 2, false, false},
        {"push {r4, lr}", 0xB510, 0, 2, 3, false, false},
        {"pop {r4, r5}", 0xBC30, 0, 2, 3, false, false},
        {"pop {r4, pc}", 0xBD10, 0, 2, 5, false, false},
        {"ldmia r0!, {r1-r3}", 0xC80E, 0, 2, 4, false, false},
        {"sub sp, #8", 0xB082, 0, 2, 1, false, false},
        {"uxtb r0, r1", 0xB2C8, 0, 2, 1, false, false},
        {"bcs (not taken)", 0xD2FC, 0, 2, 1, true, false},
        {"b", 0xE7FE, 0, 2, 2, false, false},
        {"bl", 0xF000, 0xF805, 4, 3, false, false},
        {"bx lr", 0x4770, 0, 2, 2, false, false},
        {"blx r3", 0x4798, 0, 2, 2, false, false},
        {"mov pc, r0", 0x4687, 0, 2, 2, false, false},
        {"add r0, r8", 0x4440, 0, 2, 1, false, false},
        {"mrs r0, msp", 0xF3EF, 0x8008, 4, 3, false, false},
        {"udf #0", 0xDE00, 0, 2, 0, false, true},
        {"svc #0", 0xDF00, 0, 2, 0, false, true},
        {"bkpt", 0xBE00, 0, 2, 0, false, true},
        {"cbz (not on this core)", 0xB100, 0, 2, 0, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const emu::InstructionTiming t = emu::thumbTiming(c.first, c.second);
        EXPECT_EQ(t.length, c.length);
        EXPECT_EQ(t.faults, c.faults);
        if (!c.faults) {
            EXPECT_EQ(t.cycles, c.cycles);
        }
        EXPECT_EQ(t.conditionalBranch, c.conditional);
    }
}

// A tiny image: the vector table (HardFault and SVCall to Default_Handler), Default_Handler
// ("b .") at 0xC0, code from 0xC4.
class TinyImage {
public:
    static constexpr uint32_t kCode = 0xC4;
    static constexpr uint32_t kHandler = 0xC0;

    explicit TinyImage(std::vector<uint16_t> code, std::vector<uint32_t> literals = {}, uint32_t stackTop = 0x20000400,
                       uint32_t hardFault = kHandler, uint32_t supervisorCall = kHandler)
    {
        std::vector<uint8_t> bytes(kCode, 0);
        put32(bytes, 0, stackTop);
        put32(bytes, 4, kCode | 1);
        put32(bytes, 8, kHandler | 1);
        put32(bytes, 12, hardFault | 1);
        put32(bytes, 44, supervisorCall | 1);
        bytes[kHandler] = 0xFE;          // b .
        bytes[kHandler + 1] = 0xE7;
        for (uint16_t h : code) {
            bytes.push_back(uint8_t(h));
            bytes.push_back(uint8_t(h >> 8));
        }
        while (bytes.size() % 4) bytes.push_back(0);
        literalBase_ = static_cast<uint32_t>(bytes.size());
        for (uint32_t w : literals) {
            bytes.resize(bytes.size() + 4);
            put32(bytes, bytes.size() - 4, w);
        }
        image_.addSegment(0, std::move(bytes));
        image_.addSymbol({"Default_Handler", kHandler, 2, true});
        image_.addSymbol({"main", kCode, static_cast<uint32_t>(code.size() * 2), true});
    }

    // The literal pool follows the code on a word boundary.
    uint32_t literalBase() const { return literalBase_; }
    emu::Image &image() { return image_; }

private:
    static void put32(std::vector<uint8_t> &b, size_t at, uint32_t v)
    {
        for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
    }

    emu::Image image_;
    uint32_t literalBase_ = 0;
};

// "ldr rT, [pc, #...]" of the literal at `index`, for the instruction at `address`.
uint16_t ldrLiteral(unsigned rt, uint32_t address, uint32_t literalBase, unsigned index)
{
    const uint32_t pc = (address + 4) & ~3u;
    return uint16_t(0x4800 | rt << 8 | ((literalBase + 4 * index - pc) / 4));
}

// "bl target" from `address`, for a forward call.
std::vector<uint16_t> bl(uint32_t address, uint32_t target)
{
    const uint32_t offset = target - (address + 4);
    return {uint16_t(0xF000 | ((offset >> 12) & 0x7FF)), uint16_t(0xF800 | ((offset >> 1) & 0x7FF))};
}

sim::RunSetup quietSetup(Timing timing)
{
    sim::RunSetup setup;
    setup.core.timing = timing;
    setup.lines = 1;
    setup.watchdogSeconds = 0.001;
    setup.core.traceAccesses = true;
    return setup;
}

constexpr uint32_t kDoutSet = 0x400A1290;  // GPIOA DOUTSET: claimed even unpowered, so it times writes

// main: write, DL_Common_delayCycles(100), write, spin. The function is the image's own 4-cycle
// loop: 4 x (floor(98 / 4) + 1) + 2 = 102 cycles with its BX.
TEST(MachineTiming, DelayLoopAndAccessesInsideBlocksAreTimedExactly)
{
    // 0xC4 ldr r2,=DOUTSET; 0xC6 str r1,[r2]; 0xC8 movs r0,#100; 0xCA bl delay; 0xCE str r1,[r2];
    // 0xD0 b . ; delay at 0xD2: subs r0,#2; subs r0,#4; nop; bcs .-4; bx lr
    std::vector<uint16_t> code = {0, 0x6011, 0x2064};
    for (uint16_t h : bl(0xCA, 0xD2)) code.push_back(h);
    for (uint16_t h : {0x6011, 0xE7FE, 0x3802, 0x3804, 0xBF00, 0xD2FC, 0x4770}) code.push_back(uint16_t(h));
    TinyImage tiny(code, {kDoutSet});
    code[0] = ldrLiteral(2, 0xC4, tiny.literalBase(), 0);
    TinyImage image(code, {kDoutSet});
    image.image().addSymbol({"DL_Common_delayCycles", 0xD2, 10, true});

    struct Case {
        Timing timing;
        uint64_t gap;  // str (2) + movs (1) + bl (3) + the wait
    };
    for (const Case c : {Case{Timing::exactLoop, 2 + 1 + 3 + 102}, Case{Timing::exact, 2 + 1 + 3 + 102}}) {
        SCOPED_TRACE(emu::timingName(c.timing));
        emu::Emulator e(image.image(), quietSetup(c.timing));
        e.run();
        const auto &a = e.machine().accesses();
        ASSERT_EQ(a.size(), 2u);
        EXPECT_EQ(a[0].cycle, 2u) << "the LDR before the first store";
        EXPECT_EQ(a[1].cycle - a[0].cycle, c.gap);
        EXPECT_EQ(e.machine().delayCycles(), 102u);
        EXPECT_EQ(e.machine().delayByClosedForm(), c.timing == Timing::exact);
        ASSERT_FALSE(e.machine().faults().empty());
        EXPECT_EQ(e.machine().faults().front().kind, FaultKind::noProgress);
    }
}

// main: DL_Common_delayCycles(n), then r0 and the flags written out, spin. The closed form leaves
// the clock, the instructions charged, r0 and the flags where running the loop does, for counts
// with every remainder, and runs only the last of the loop's passes; an image whose routine is
// another loop has it run in exact timing.
TEST(MachineTiming, DelayLoopByItsClosedFormEndsWhereTheLoopEnds)
{
    // 0xC4 ldr r2,=DOUTSET; 0xC6 ldr r0,=n; 0xC8 bl delay; 0xCC str r0,[r2]; 0xCE mrs r3,apsr;
    // 0xD2 str r3,[r2]; 0xD4 b . ; delay at 0xD6
    auto build = [](uint32_t count, std::vector<uint16_t> delay) {
        std::vector<uint16_t> code = {0, 0};
        for (uint16_t h : bl(0xC8, 0xD6)) code.push_back(h);
        for (uint16_t h : {0x6010, 0xF3EF, 0x8300, 0x6013, 0xE7FE}) code.push_back(uint16_t(h));
        const uint32_t size = static_cast<uint32_t>(2 * delay.size());
        code.insert(code.end(), delay.begin(), delay.end());
        const TinyImage layout(code, {kDoutSet, count});
        code[0] = ldrLiteral(2, 0xC4, layout.literalBase(), 0);
        code[1] = ldrLiteral(0, 0xC6, layout.literalBase(), 1);
        auto tiny = std::make_unique<TinyImage>(code, std::vector<uint32_t>{kDoutSet, count});
        tiny->image().addSymbol({"DL_Common_delayCycles", 0xD6, size, true});
        return tiny;
    };
    struct Run {
        std::vector<emu::Access> accesses;
        uint64_t delayCycles;
        emu::InstructionCounts instructions;
        bool closedForm;
    };
    auto run = [](TinyImage &tiny, Timing timing) {
        emu::Emulator e(tiny.image(), quietSetup(timing));
        e.run();
        return Run{e.machine().accesses(), e.machine().delayCycles(), e.machine().instructionCounts(),
                   e.machine().delayByClosedForm()};
    };
    const std::vector<uint16_t> known = {0x3802, 0x3804, 0x46C0, 0xD2FC, 0x4770};
    for (uint32_t count : {2u, 3u, 4u, 5u, 6u, 7u, 100u, 1001u, 20003u}) {
        SCOPED_TRACE(count);
        auto tiny = build(count, known);
        const Run loop = run(*tiny, Timing::exactLoop), closed = run(*tiny, Timing::exact);
        EXPECT_TRUE(closed.closedForm);
        EXPECT_FALSE(loop.closedForm);
        const emu::DelayLoopEffect effect = emu::delayLoopEffect(count);
        EXPECT_EQ(effect.cycles, 4 * ((count - 2) / 4) + 6);
        EXPECT_EQ(loop.delayCycles, effect.cycles);
        EXPECT_EQ(closed.delayCycles, effect.cycles);
        EXPECT_EQ(closed.instructions.charged, loop.instructions.charged);
        EXPECT_EQ(loop.instructions.executed, loop.instructions.charged);
        // Three instructions a pass, of which the last pass alone runs.
        EXPECT_EQ(closed.instructions.executed, loop.instructions.executed - 3 * ((count - 2) / 4));
        ASSERT_EQ(loop.accesses.size(), 2u);
        ASSERT_EQ(closed.accesses.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(closed.accesses[i].cycle, loop.accesses[i].cycle) << i;
            EXPECT_EQ(closed.accesses[i].value, loop.accesses[i].value) << i;
        }
        EXPECT_EQ(closed.accesses[0].value, effect.r0);
        EXPECT_EQ(closed.accesses[1].value >> 28, 0x8u) << "N set; Z, C, V clear";
    }
    // Below 2 the count wraps: a billion passes, which the closed form charges without running them.
    EXPECT_EQ(emu::delayLoopEffect(0).cycles, 4 * (0xFFFFFFFEull / 4) + 6);

    // subs r0, #1; bcs .-2; bx lr: another loop, run in exact timing.
    auto other = build(100, {0x3801, 0xD2FD, 0x4770});
    const Run loop = run(*other, Timing::exactLoop), exact = run(*other, Timing::exact);
    EXPECT_FALSE(exact.closedForm);
    EXPECT_EQ(exact.delayCycles, loop.delayCycles);
    EXPECT_EQ(exact.delayCycles, 101u * 3 - 1 + 2);
    EXPECT_TRUE(emu::isKnownDelayLoop({0x02, 0x38, 0x04, 0x38, 0x00, 0xBF, 0xFC, 0xD2, 0x70, 0x47})) << "hint NOP";
    EXPECT_FALSE(emu::isKnownDelayLoop({0x02, 0x38, 0x04, 0x38, 0x00, 0xBF, 0xFC, 0xD2, 0x70, 0x47, 0, 0}));
}

sim::RunReport runTiny(TinyImage &tiny)
{
    emu::Emulator e(tiny.image(), quietSetup(Timing::exact));
    return e.run();
}

const emu::Fault &firstFault(const sim::RunReport &r)
{
    static const emu::Fault none;
    return r.faults.empty() ? none : r.faults.front();
}

// Each fault stops the run, says where, and leaves the run unsound.
TEST(MachineFaults, EachFaultIsReportedWithItsPlace)
{
    struct Case {
        const char *name;
        std::vector<uint16_t> code;  // ldr r2, [literal 0] is put first
        uint32_t literal;
        FaultKind kind;
        std::vector<std::string> mentions;
        FaultKind then = FaultKind::none;
    };
    const Case cases[] = {
        {"read where the part has nothing: a bus error",
         {0x6811},
         0x30000000,
         FaultKind::hardFault,
         {"HardFault entry: bus error: read of 4 bytes at 0x30000000 (nothing of the part there)", "0x000000c6",
          "main+0x2"},
         FaultKind::handlerSpin},
        {"write past the end of SRAM: a bus error",
         {0x6011},
         0x20000400,
         FaultKind::hardFault,
         {"bus error: write of 4 bytes at 0x20000400", "main+0x2"},
         FaultKind::handlerSpin},
        {"byte read where the part has nothing",
         {0x7811},
         0x30000000,
         FaultKind::hardFault,
         {"bus error: read of 1 byte at 0x30000000"},
         FaultKind::handlerSpin},
        {"write to a hole in a peripheral window",
         {0x6011},
         0x400A1000,
         FaultKind::unmodelled,
         {"write of 4 bytes at 0x400a1000 (GPIOA+0x1000) by the instruction at 0x000000c6 (main+0x2)",
          "a limit of the model"}},
        {"read of a peripheral the board has no model of",
         {0x6811},
         0x40860000,
         FaultKind::unmodelled,
         {"read of 4 bytes at 0x40860000 (the part's peripheral region)", "main+0x2", "a limit of the model"}},
        {"write to the core's system registers",
         {0x6011},
         0xE000ED0C,
         FaultKind::unmodelled,
         {"write of 4 bytes at 0xe000ed0c (the System Control Space)", "main+0x2"}},
        {"supervisor call", {0xDF00}, 0, FaultKind::exception, {"SVCall entry", "main+0x4"}, FaultKind::handlerSpin},
        {"write to flash", {0x6011}, 0x00000100, FaultKind::badAccess, {"flash is read-only", "main+0x2"}},
        {"jump outside memory",
         {0x4710},
         0x30000001,
         FaultKind::hardFault,
         {"HardFault entry: bus error: instruction fetch at 0x30000000 (nothing of the part there)",
          "jumped to from the block at 0x000000c4 (main)"},
         FaultKind::handlerSpin},
        {"jump into a peripheral window",
         {0x4710},
         0x400A1001,
         FaultKind::hardFault,
         {"instruction fetch at 0x400a1000 (an execute-never region)"},
         FaultKind::handlerSpin},
        {"undefined instruction",
         {0xDE00},
         0,
         FaultKind::hardFault,
         {"HardFault entry: undefined instruction", "0x000000c6"},
         FaultKind::handlerSpin},
        {"unaligned word read",
         {0x6811},
         0x20000001,
         FaultKind::hardFault,
         {"unaligned 4-byte read at 0x20000001", "main+0x2"},
         FaultKind::handlerSpin},
        {"unaligned word read of a peripheral register",
         {0x6811},
         0x400A1291,
         FaultKind::hardFault,
         {"unaligned 4-byte read at 0x400a1291", "main+0x2"},
         FaultKind::handlerSpin},
        {"unaligned halfword write to a peripheral register",
         {0x8011},
         0x400A1291,
         FaultKind::hardFault,
         {"unaligned 2-byte write at 0x400a1291", "main+0x2"},
         FaultKind::handlerSpin},
        {"an endless loop without output",
         {0xE7FE},
         0,
         FaultKind::noProgress,
         {"no distance line", "the emulator's guard", "main+0x2"}},
        {"WFI with no interrupt to wake the core",
         {0xBF30},
         0,
         FaultKind::asleep,
         {"WFI at 0x000000c6", "main+0x2", "nothing on this board can wake it"}},
        {"WFE with no event pending", {0xBF20}, 0, FaultKind::asleep, {"WFE with no event pending", "main+0x2"}},
        {"WFE after SEV, and YIELD, go on", {0xBF40, 0xBF20, 0xBF10}, 0, FaultKind::noProgress, {"main+0x8"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint16_t> code = {0};
        code.insert(code.end(), c.code.begin(), c.code.end());
        code.push_back(0xE7FE);
        TinyImage layout(code, {c.literal});
        code[0] = ldrLiteral(2, TinyImage::kCode, layout.literalBase(), 0);
        TinyImage tiny(code, {c.literal});
        const sim::RunReport r = runTiny(tiny);
        EXPECT_FALSE(r.finished());
        ASSERT_FALSE(r.faults.empty());
        const emu::Fault &f = firstFault(r);
        EXPECT_EQ(f.kind, c.kind) << f.text;
        for (const std::string &m : c.mentions)
            EXPECT_NE(f.text.find(m), std::string::npos) << f.text << " lacks " << m;
        if (c.then != FaultKind::none) {
            ASSERT_EQ(r.faults.size(), 2u);
            EXPECT_EQ(r.faults[1].kind, c.then) << r.faults[1].text;
        } else {
            EXPECT_EQ(r.faults.size(), 1u);
        }
        EXPECT_NE(sim::formatReport(r).find("FAULT"), std::string::npos);
    }
}

// A fault in the HardFault handler locks the core up; one in another handler escalates to HardFault.
TEST(MachineFaults, AFaultInsideAHandlerLocksUpOrEscalates)
{
    constexpr uint32_t kSecond = TinyImage::kCode + 2;  // the handler under test: the code's second halfword
    struct Case {
        const char *name;
        uint16_t second;  // at kCode + 2, entered first from the code and then as the handler
        uint32_t hardFault, supervisorCall;
        std::vector<FaultKind> faults;
        std::string last;
    };
    const Case cases[] = {
        {"undefined instruction in the HardFault handler",
         0xDE00,
         kSecond,
         TinyImage::kHandler,
         {FaultKind::hardFault, FaultKind::hardFault, FaultKind::hardFault},
         "lockup: a fault in the HardFault handler"},
        {"supervisor call in the SVCall handler",
         0xDF00,
         TinyImage::kHandler,
         kSecond,
         {FaultKind::exception, FaultKind::exception, FaultKind::hardFault, FaultKind::handlerSpin},
         "Default_Handler"},
        {"supervisor call in the SVCall handler that is also the HardFault handler",
         0xDF00,
         kSecond,
         kSecond,
         {FaultKind::exception, FaultKind::exception, FaultKind::hardFault, FaultKind::exception,
          FaultKind::hardFault},
         "lockup"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TinyImage tiny({0xBF00, c.second, 0xE7FE}, {}, 0x20000400, c.hardFault, c.supervisorCall);  // nop first
        const sim::RunReport r = runTiny(tiny);
        std::vector<FaultKind> kinds;
        for (const emu::Fault &f : r.faults) kinds.push_back(f.kind);
        EXPECT_EQ(kinds, c.faults) << sim::formatReport(r);
        ASSERT_FALSE(r.faults.empty());
        EXPECT_NE(r.faults.back().text.find(c.last), std::string::npos) << r.faults.back().text;
    }
}

// The core takes its stack pointer with the two low bits clear; a push then lands word-aligned.
TEST(MachineFaults, TheResetStackPointerIsWordAligned)
{
    TinyImage tiny({0xB401, 0xE7FE}, {}, 0x20000402);  // push {r0}; b .
    emu::Emulator e(tiny.image(), quietSetup(Timing::exact));
    const sim::RunReport r = e.run();
    EXPECT_EQ(firstFault(r).kind, FaultKind::noProgress) << firstFault(r).text;
    EXPECT_EQ(e.machine().reg(emu::CoreRegister::sp), 0x200003FCu);
    ASSERT_TRUE(r.core);
    EXPECT_EQ(r.core->stackDepth(), 4u);
}

// The exception frame goes below the faulting code's stack, and the handler runs on it.
TEST(MachineFaults, HardFaultStacksTheFrameTheCoreWould)
{
    // movs r0, #7; udf #0
    TinyImage tiny({0x2007, 0xDE00});
    emu::Emulator e(tiny.image(), quietSetup(Timing::exact));
    e.run();
    EXPECT_EQ(e.machine().reg(emu::CoreRegister::sp), 0x200003E0u);
    EXPECT_EQ(e.machine().reg(emu::CoreRegister::lr), 0xFFFFFFF9u);
    const std::vector<uint8_t> frame = e.machine().readMemory(0x200003E0, 32);
    ASSERT_EQ(frame.size(), 32u);
    EXPECT_EQ(frame[0], 7) << "r0";
    EXPECT_EQ(frame[24] | frame[25] << 8, 0xC6) << "the return address is the faulting instruction";
    EXPECT_EQ(e.machine().lowestStackPointer(), 0x200003E0u);
}

// A bus error taken as the core takes it: the handler runs with IPSR and ICSR's VECTACTIVE at 3,
// after the faulting load and the entry are charged; it steps the stacked return address past the
// load and returns, and main goes on in thread mode on the stack it had (the frame was padded).
//   main:    0xC4 push {r3}; ldr r2,=DOUTSET; ldr r3,=0x30000000; 0xCA ldr r1,[r3] (faults);
//            0xCC mrs r0,ipsr; str r0,[r2]; b .
//   handler: 0xD4 mrs r0,ipsr; str r0,[r2]; ldr r1,=ICSR; ldr r0,[r1]; str r0,[r2];
//            ldr r0,[sp,#24]; adds r0,#2; str r0,[sp,#24]; bx lr
TEST(MachineFaults, ABusErrorRunsTheHandlerInHandlerModeAndItsReturnResumesMain)
{
    constexpr uint32_t kHandler = 0xD4;
    const std::vector<uint32_t> literals = {kDoutSet, 0x30000000, 0xE000ED04};
    std::vector<uint16_t> code = {0xB408, 0,      0,      0x6819, 0xF3EF, 0x8005, 0x6010, 0xE7FE, 0xF3EF, 0x8005,
                                  0x6010, 0,      0x6808, 0x6010, 0x9806, 0x3002, 0x9006, 0x4770};
    const TinyImage layout(code, literals, 0x20000400, kHandler);
    code[1] = ldrLiteral(2, 0xC6, layout.literalBase(), 0);
    code[2] = ldrLiteral(3, 0xC8, layout.literalBase(), 1);
    code[11] = ldrLiteral(1, 0xDA, layout.literalBase(), 2);
    TinyImage image(code, literals, 0x20000400, kHandler);

    emu::Emulator e(image.image(), quietSetup(Timing::exact));
    emu::Machine &m = e.machine();
    m.addBreakpoint(kHandler);
    e.runFor(1000);
    ASSERT_EQ(m.debugStop().kind, emu::DebugStop::Kind::breakpoint);
    EXPECT_EQ(m.activeException(), 3u);
    EXPECT_EQ(m.reg(emu::CoreRegister::xpsr) & 0x3F, 3u);
    EXPECT_EQ(m.systemControlWord(0xE000ED04), 3u) << "VECTACTIVE as the debugger reads it";
    ASSERT_FALSE(m.faults().empty());
    const emu::Fault &fault = m.faults().front();
    EXPECT_EQ(fault.kind, FaultKind::hardFault);
    EXPECT_NE(fault.text.find("bus error: read of 4 bytes at 0x30000000"), std::string::npos) << fault.text;
    // push (2), two literal loads (2 each): the load at cycle 6, its 2 cycles and the entry after it.
    EXPECT_EQ(fault.cycle, 6u);
    EXPECT_EQ(m.cycles(), 6u + 2 + emu::kExceptionEntryCycles);
    EXPECT_EQ(m.reg(emu::CoreRegister::lr), 0xFFFFFFF9u);
    m.removeBreakpoint(kHandler);
    e.run();

    const auto &a = m.accesses();
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a[0].value, 3u) << "IPSR in the handler";
    EXPECT_EQ(a[1].address, 0xE000ED04u);
    EXPECT_EQ(a[2].value, 3u) << "VECTACTIVE as the firmware reads it";
    EXPECT_EQ(a[3].value, 0u) << "IPSR after the return";
    EXPECT_EQ(a[0].cycle, 6u + 2 + emu::kExceptionEntryCycles + 3) << "after the MRS";
    // str, ldr sp, adds, str sp, bx, the return, mrs
    EXPECT_EQ(a[3].cycle - a[2].cycle, 2u + 2 + 1 + 2 + 2 + emu::kExceptionReturnCycles + 3);
    EXPECT_EQ(m.reg(emu::CoreRegister::sp), 0x200003FCu) << "the padding word taken back";
    EXPECT_EQ(m.activeException(), 0u);
    ASSERT_EQ(m.faults().size(), 2u);
    EXPECT_EQ(m.faults()[1].kind, FaultKind::noProgress) << "main spins on: " << m.faults()[1].text;
}

// A debugger attached holds the emulator's guards, over a reset too: a core that spins in main or
// in the HardFault handler runs on, its spin charged at once; released, each guard ends the run.
TEST(MachineFaults, ADebuggerHoldsTheGuardsWhichCountAgainOnceItGoes)
{
    struct Case {
        const char *name;
        uint16_t code;
        std::vector<FaultKind> held, released;
    };
    const Case cases[] = {
        {"a spin in main", 0xE7FE, {}, {FaultKind::noProgress}},
        {"a spin in the HardFault handler", 0xDE00, {FaultKind::hardFault}, {FaultKind::hardFault, FaultKind::handlerSpin}},
    };
    const auto kinds = [](const emu::Machine &m) {
        std::vector<FaultKind> k;
        for (const emu::Fault &f : m.faults()) k.push_back(f.kind);
        return k;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TinyImage image({c.code, 0xE7FE});
        const sim::RunSetup setup = quietSetup(Timing::exact);
        const uint64_t guard = static_cast<uint64_t>(setup.watchdogSeconds * 24e6);
        emu::Emulator e(image.image(), setup);
        e.debuggerAttached(true);
        e.reset();
        e.runFor(1000 * guard);
        EXPECT_EQ(kinds(e.machine()), c.held);
        EXPECT_GE(e.machine().cycles(), 1000 * guard);
        EXPECT_LT(e.machine().instructionCounts().executed, 100u) << "the spin charged, not run";
        const uint64_t released = e.machine().cycles();
        e.debuggerAttached(false);
        e.runFor(1000 * guard);
        EXPECT_EQ(kinds(e.machine()), c.released);
        EXPECT_LE(e.machine().cycles(), released + guard + 4);
    }
}

// main: ldr r0,=ADDR; movs r1,#5; loop: str r1,[r0]; ldr r3,[r0]; adds r2,#1; b loop. Each kind
// of watchpoint on SRAM and on a peripheral register halts right after the instruction whose
// access hits it, with the instructions after it not yet run.
TEST(MachineDebug, WatchpointsHaltRightAfterTheAccessOnSramAndPeripheralRegisters)
{
    struct Halt {
        uint32_t pc;  // the instruction after the access
        uint32_t count;
    };
    const std::vector<Halt> afterStores = {{0xCA, 0}, {0xCA, 1}, {0xCA, 2}};
    const std::vector<Halt> afterLoads = {{0xCC, 0}, {0xCC, 1}, {0xCC, 2}};
    const std::vector<Halt> afterBoth = {{0xCA, 0}, {0xCC, 0}, {0xCA, 1}, {0xCC, 1}};
    struct Case {
        uint32_t address;
        emu::WatchKind kind;
        const std::vector<Halt> &halts;
    };
    for (const Case &c :
         {Case{0x20000100, emu::WatchKind::write, afterStores}, Case{0x20000100, emu::WatchKind::read, afterLoads},
          Case{0x20000100, emu::WatchKind::access, afterBoth}, Case{kDoutSet, emu::WatchKind::write, afterStores},
          Case{kDoutSet, emu::WatchKind::read, afterLoads}, Case{kDoutSet, emu::WatchKind::access, afterBoth}}) {
        SCOPED_TRACE(std::to_string(c.address) + " kind " + std::to_string(int(c.kind)));
        std::vector<uint16_t> code = {0, 0x2105, 0x6001, 0x6803, 0x3201, 0xE7FB};
        TinyImage tiny(code, {c.address});
        code[0] = ldrLiteral(0, 0xC4, tiny.literalBase(), 0);
        TinyImage image(code, {c.address});
        emu::Emulator e(image.image(), quietSetup(Timing::exact));
        emu::Machine &m = e.machine();
        m.addWatchpoint(c.address, 4, c.kind);
        for (const Halt &h : c.halts) {
            e.runFor(10000);
            ASSERT_EQ(m.debugStop().kind, emu::DebugStop::Kind::watchpoint);
            EXPECT_EQ(m.debugStop().address, c.address);
            EXPECT_EQ(m.reg(emu::CoreRegister::pc), h.pc);
            EXPECT_EQ(m.reg(emu::CoreRegister::r2), h.count) << "the instructions after the access not run";
        }
    }
}

// A breakpoint added or removed after its code has run is met, or passed, at once.
TEST(MachineDebug, BreakpointsAndStepsTakeEffectOnCodeAlreadyRun)
{
    // 0xC4 movs r2,#0; loop: 0xC6 adds r2,#1; 0xC8 adds r2,#1; 0xCA b loop
    TinyImage image({0x2200, 0x3201, 0x3201, 0xE7FC});
    emu::Emulator e(image.image(), quietSetup(Timing::exact));
    emu::Machine &m = e.machine();
    e.runFor(1000);
    ASSERT_EQ(m.debugStop().kind, emu::DebugStop::Kind::none);
    m.addBreakpoint(0xC8);
    e.runFor(1000);
    ASSERT_EQ(m.debugStop().kind, emu::DebugStop::Kind::breakpoint);
    EXPECT_EQ(m.reg(emu::CoreRegister::pc), 0xC8u);
    const uint32_t count = m.reg(emu::CoreRegister::r2);
    EXPECT_EQ(count % 2, 1u);
    for (uint32_t expected : {0xCAu, 0xC6u, 0xC8u}) {
        e.step();
        EXPECT_EQ(m.reg(emu::CoreRegister::pc), expected);
    }
    EXPECT_EQ(m.reg(emu::CoreRegister::r2), count + 2);
    m.removeBreakpoint(0xC8);
    e.runFor(1000);
    EXPECT_EQ(m.debugStop().kind, emu::DebugStop::Kind::none);
    EXPECT_GT(m.reg(emu::CoreRegister::r2), count + 100);
}

// A store, a call of a four-cycle delay loop of 100 and a store again:
// 0xC4 ldr r2,=DOUTSET; 0xC6 str r1,[r2]; 0xC8 movs r0,#100; 0xCA bl delay; 0xCE str r1,[r2];
// 0xD0 b . ; delay at 0xD2: subs r0,#2; 0xD4 subs r0,#4; 0xD6 nop; 0xD8 bcs .-4; 0xDA bx lr
TinyImage delayCallProgram()
{
    std::vector<uint16_t> code = {0, 0x6011, 0x2064};
    for (uint16_t h : bl(0xCA, 0xD2)) code.push_back(h);
    for (uint16_t h : {0x6011, 0xE7FE, 0x3802, 0x3804, 0xBF00, 0xD2FC, 0x4770}) code.push_back(uint16_t(h));
    const TinyImage layout(code, {kDoutSet});
    code[0] = ldrLiteral(2, 0xC4, layout.literalBase(), 0);
    TinyImage image(code, {kDoutSet});
    image.image().addSymbol({"DL_Common_delayCycles", 0xD2, 10, true});
    return image;
}

// The closed form honours the debugger: a breakpoint at the delay routine's entry sees the
// caller's count, one inside the loop is met on every pass with r0 counting down, a step runs the
// loop's own instructions; once the points are gone the closed form takes the rest, and the
// cycles and the charged instructions are those of a run never halted.
TEST(MachineDebug, BreakpointsAndStepsInTheDelayLoopAreMetAsIfItRan)
{
    TinyImage image = delayCallProgram();

    emu::Emulator reference(image.image(), quietSetup(Timing::exact));
    reference.run();
    ASSERT_TRUE(reference.machine().delayByClosedForm());

    emu::Emulator e(image.image(), quietSetup(Timing::exact));
    emu::Machine &m = e.machine();
    m.addBreakpoint(0xD2);
    e.runFor(10000);
    ASSERT_EQ(m.debugStop().kind, emu::DebugStop::Kind::breakpoint);
    EXPECT_EQ(m.reg(emu::CoreRegister::pc), 0xD2u);
    EXPECT_EQ(m.reg(emu::CoreRegister::r0), 100u) << "the caller's count";
    m.removeBreakpoint(0xD2);
    m.addBreakpoint(0xD6);
    for (uint32_t r0 : {94u, 90u, 86u}) {
        e.runFor(10000);
        ASSERT_EQ(m.debugStop().kind, emu::DebugStop::Kind::breakpoint);
        EXPECT_EQ(m.reg(emu::CoreRegister::pc), 0xD6u);
        EXPECT_EQ(m.reg(emu::CoreRegister::r0), r0) << "every pass";
    }
    m.removeBreakpoint(0xD6);
    for (uint32_t pc : {0xD8u, 0xD4u, 0xD6u}) {
        e.step();
        EXPECT_EQ(m.reg(emu::CoreRegister::pc), pc) << "a step runs the loop's own instructions";
    }
    EXPECT_EQ(m.reg(emu::CoreRegister::r0), 82u);
    e.run();
    const auto &a = e.machine().accesses(), &b = reference.machine().accesses();
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(a[1].cycle, b[1].cycle);
    EXPECT_EQ(m.instructionCounts().charged, reference.machine().instructionCounts().charged);
    EXPECT_GT(m.instructionCounts().executed, reference.machine().instructionCounts().executed);
    EXPECT_EQ(m.reg(emu::CoreRegister::r0), reference.machine().reg(emu::CoreRegister::r0));
    EXPECT_EQ(m.reg(emu::CoreRegister::xpsr) & 0xF0000000u, reference.machine().reg(emu::CoreRegister::xpsr) & 0xF0000000u);
}

// A debugger's range step ends before the first instruction outside its range, whether a branch
// or the next instruction leaves it; the closed form takes the loop's passes only when the range
// holds them all, so a range inside the loop stops there and the run's figures stay a straight run's.
TEST(MachineDebug, ARangeStepEndsWhereTheCodeLeavesItsRange)
{
    TinyImage image = delayCallProgram();
    emu::Emulator reference(image.image(), quietSetup(Timing::exact));
    reference.run();

    emu::Emulator e(image.image(), quietSetup(Timing::exact));
    emu::Machine &m = e.machine();
    e.step();
    e.step();
    struct Range {
        uint32_t begin, end;
        uint32_t pc, r0;  // where it stops
    };
    for (const Range &r : {Range{0xC8, 0xCE, 0xD2, 100},  // the call branches out: the caller's count
                           Range{0xD2, 0xD6, 0xD6, 94},   // the next instruction lies outside: one pass
                           Range{0xD2, 0xDC, 0xCE, reference.machine().reg(emu::CoreRegister::r0)}}) {  // the return
        SCOPED_TRACE(r.begin);
        m.stepInRange(r.begin, r.end);
        e.runFor(10000);
        EXPECT_EQ(m.debugStop().kind, emu::DebugStop::Kind::rangeLeft);
        EXPECT_EQ(m.reg(emu::CoreRegister::pc), r.pc);
        EXPECT_EQ(m.reg(emu::CoreRegister::r0), r.r0);
        EXPECT_FALSE(m.rangeStepping()) << "a stop ends it";
    }
    e.run();
    const auto &a = m.accesses(), &b = reference.machine().accesses();
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(a[1].cycle, b[1].cycle);
    EXPECT_EQ(m.instructionCounts().charged, reference.machine().instructionCounts().charged);
}

// The core at a boundary, as a debugger reads it.
struct Boundary {
    uint64_t cycles;
    uint32_t pc, r0, r1, sp, lr, xpsr;
    bool operator==(const Boundary &o) const
    {
        return cycles == o.cycles && pc == o.pc && r0 == o.r0 && r1 == o.r1 && sp == o.sp && lr == o.lr &&
               xpsr == o.xpsr;
    }
};

Boundary boundaryOf(emu::Machine &m)
{
    return {m.cycles(),           m.reg(emu::CoreRegister::pc), m.reg(emu::CoreRegister::r0),  m.reg(emu::CoreRegister::r1),
            m.reg(emu::CoreRegister::sp), m.reg(emu::CoreRegister::lr), m.reg(emu::CoreRegister::xpsr)};
}

// Positions in the board's history on hand-made images, a debugger attached: a HardFault's entry
// and its handler's spin (charged at once), and a delay loop of 0x80000006 (a pass leaves V set;
// the closed form stands for its passes). A fresh core run to each boundary a stepped run stood at
// stands there too, the boundary before each is the one before, and far into the spin or the loop
// the clock, the registers and the flags are what running there gives.
TEST(MachinePositions, AFreshCoreStandsWhereASteppedOneStood)
{
    TinyImage fault({0x2007, 0x1C41, 0xDE00});  // movs r0, #7; adds r1, r0, #1; udf #0
    // movs r1, #7; ldr r0,=0x30000000; ldr r1, [r0]: a bus error, which nothing foretells
    std::vector<uint16_t> load = {0x2107, 0, 0x6801};
    load[1] = ldrLiteral(0, 0xC6, TinyImage(load, {0x30000000}).literalBase(), 0);
    TinyImage busError(load, {0x30000000});
    // 0xC4 ldr r0,=0x80000006; 0xC6 bl delay; 0xCA b . ; delay at 0xCC
    constexpr uint32_t kCount = 0x80000006u;
    std::vector<uint16_t> code = {0};
    for (uint16_t h : bl(0xC6, 0xCC)) code.push_back(h);
    for (uint16_t h : {0xE7FE, 0x3802, 0x3804, 0x46C0, 0xD2FC, 0x4770}) code.push_back(uint16_t(h));
    code[0] = ldrLiteral(0, 0xC4, TinyImage(code, {kCount}).literalBase(), 0);
    TinyImage delay(code, {kCount});
    delay.image().addSymbol({"DL_Common_delayCycles", 0xCC, 10, true});

    const auto attached = [](TinyImage &tiny, Timing timing) {
        auto e = std::make_unique<emu::Emulator>(tiny.image(), quietSetup(timing));
        e->debuggerAttached(true);
        e->machine().startAtReset();
        return e;
    };
    struct Case {
        const char *name;
        TinyImage &tiny;
        uint32_t landmark;  // the handler, the delay's entry
        size_t passed;      // runs to the boundary before another that ended past it
    };
    for (const Case &c : {Case{"HardFault", fault, TinyImage::kHandler, 0},
                          Case{"bus error", busError, TinyImage::kHandler, 1}, Case{"delay", delay, 0xCC, 0}}) {
        SCOPED_TRACE(c.name);
        auto stepped = attached(c.tiny, Timing::exactLoop);
        std::vector<Boundary> ref;
        for (int i = 0; i < 24; ++i, stepped->step()) ref.push_back(boundaryOf(stepped->machine()));
        const auto landmark =
            std::find_if(ref.begin(), ref.end(), [&](const Boundary &b) { return b.pc == c.landmark; });
        ASSERT_NE(landmark, ref.end());

        auto e = attached(c.tiny, Timing::exact);
        emu::Machine &m = e->machine();
        for (const Boundary &b : ref) {
            EXPECT_EQ(m.runToCycle(b.cycles, false), emu::SeekEnd::atBoundary);
            EXPECT_TRUE(boundaryOf(m) == b) << b.cycles << " pc " << std::hex << b.pc << " at " << m.reg(emu::CoreRegister::pc);
        }
        // Past it, the core stands at the boundary asked of, and a replay finds the one before.
        auto before = attached(c.tiny, Timing::exact);
        size_t passed = 0;
        for (size_t i = 1; i < ref.size(); ++i) {
            const emu::BoundaryBefore b = before->machine().runToBoundaryBefore(ref[i].cycles);
            EXPECT_EQ(b.cycle, ref[i - 1].cycles);
            if (b.end == emu::SeekEnd::passed) {
                ++passed;
                EXPECT_TRUE(boundaryOf(before->machine()) == ref[i]) << ref[i].cycles;
            } else {
                EXPECT_EQ(b.end, emu::SeekEnd::atBoundary);
                EXPECT_TRUE(boundaryOf(before->machine()) == ref[i - 1]) << ref[i - 1].cycles;
            }
        }
        EXPECT_EQ(passed, c.passed);

        auto far = attached(c.tiny, Timing::exact);
        emu::Machine &f = far->machine();
        const uint64_t at = landmark->cycles;
        if (c.landmark == TinyImage::kHandler) {
            // Each pass of the spin takes 2 cycles.
            EXPECT_EQ(f.runToCycle(at + 2000, false), emu::SeekEnd::atBoundary);
            EXPECT_EQ(f.reg(emu::CoreRegister::pc), TinyImage::kHandler);
            EXPECT_EQ(f.runToCycle(at + 2001, false), emu::SeekEnd::passed);
            EXPECT_EQ(f.cycles(), at + 2002);
            const emu::BoundaryBefore b = f.runToBoundaryBefore(at + 3001);
            EXPECT_EQ(b.end, emu::SeekEnd::atBoundary);
            EXPECT_EQ(f.cycles(), at + 3000);
            EXPECT_EQ(b.cycle, at + 3000);
        } else {
            const emu::DelayLoopEffect whole = emu::delayLoopEffect(kCount);
            const uint64_t pass = uint64_t(1) << 28;  // where r0 reads 0x40000004: C alone set
            EXPECT_EQ(f.runToCycle(at + 1 + 4 * pass, false), emu::SeekEnd::atBoundary);
            EXPECT_EQ(f.reg(emu::CoreRegister::pc), 0xCEu);
            EXPECT_EQ(f.reg(emu::CoreRegister::r0), 0x40000004u);
            EXPECT_EQ(f.reg(emu::CoreRegister::xpsr) >> 28, 0x2u);
            EXPECT_EQ(f.runToCycle(at + whole.cycles - 3, false), emu::SeekEnd::atBoundary);
            EXPECT_EQ(f.reg(emu::CoreRegister::pc), 0xD2u) << "the last BCS";
            const emu::BoundaryBefore b = f.runToBoundaryBefore(at + whole.cycles);
            EXPECT_EQ(b.end, emu::SeekEnd::atBoundary);
            EXPECT_EQ(f.reg(emu::CoreRegister::pc), 0xD4u) << "the BX LR";
            EXPECT_EQ(b.cycle, at + whole.cycles - 2);
            EXPECT_EQ(f.runToCycle(at + whole.cycles, false), emu::SeekEnd::atBoundary);
            EXPECT_EQ(f.reg(emu::CoreRegister::pc), 0xCAu);
            EXPECT_EQ(f.reg(emu::CoreRegister::r0), whole.r0);
            EXPECT_EQ(f.reg(emu::CoreRegister::xpsr) >> 28, 0x8u);
            EXPECT_EQ(f.delayCycles(), whole.cycles);
        }
        EXPECT_LT(f.instructionCounts().executed, 100u) << "the passes charged, not run";
    }
}

// A run to a position ends early, saying so, where the run itself ends: at the emulator's own stop
// and at a fault that halts the core (a HardFault handler's spin, no debugger holding the guards).
TEST(MachinePositions, TheRunsOwnEndsComeFirst)
{
    TinyImage fault({0x2007, 0x1C41, 0xDE00});  // movs r0, #7; adds r1, r0, #1; udf #0
    emu::Emulator e(fault.image(), quietSetup(Timing::exact));
    emu::Machine &m = e.machine();
    m.stopAtCycle(20);
    EXPECT_EQ(m.runToCycle(1000, false), emu::SeekEnd::ended);
    EXPECT_EQ(m.cycles(), 20u) << "after the handler's first pass, the first block at or after the stop";
    m.stopAtCycle(~uint64_t(0));
    EXPECT_EQ(m.runToCycle(1000, false), emu::SeekEnd::ended);
    EXPECT_TRUE(m.halted());
    ASSERT_FALSE(m.faults().empty());
    EXPECT_EQ(m.faults().back().kind, FaultKind::handlerSpin);
    EXPECT_EQ(m.runToBoundaryBefore(1000).end, emu::SeekEnd::ended);
}

}  // namespace
