/*
 * Loads the same bytes once per image format and holds the loader to its word. An accepted image
 * must fit flash and get through a short run on the machine; a refusal must be an ImageError. No
 * other exception type is caught here, so one would leave the target.
 */
#include <string>
#include <vector>

#include "emu/emulator.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/targets.h"

namespace fuzz {

int imageFile(const uint8_t *data, size_t size)
{
    const std::vector<uint8_t> bytes(data, data + size);
    for (emu::ImageFormat format : {emu::ImageFormat::elf, emu::ImageFormat::intelHex, emu::ImageFormat::binary}) {
        // The try sits inside the loop, so bytes refused in one format are still tried in the
        // next.
        try {
            const emu::Image image = emu::Image::fromBytes(bytes, format, "fuzz");
            // What the loader accepts fits the part, so the machine takes it and runs it.
            FUZZ_CHECK(!image.segments().empty());
            for (const emu::LoadSegment &s : image.segments())
                FUZZ_CHECK(s.address + s.bytes.size() <= emu::kFlash.base + emu::kFlash.size);
            sim::RunSetup setup;
            setup.lines = 1;
            setup.keepLogs = false;
            emu::Emulator emulator(image, setup);
            emulator.machine().run(20000);
            const sim::RunReport report = emulator.report();
            FUZZ_CHECK(report.core && report.core->stackReserve() <= emu::kSram.size);
            (void)sim::formatReport(report);
        } catch (const emu::ImageError &e) {
            const std::string what = e.what();
            // rfind from position 0 can match only at the very start, which makes this a prefix
            // test.
            FUZZ_CHECK(what.rfind("fuzz: ", 0) == 0);
            FUZZ_CHECK(what.find('\n') == std::string::npos);
        }
    }
    return 0;
}

}  // namespace fuzz
