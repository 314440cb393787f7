// The time scales of the checker's timing picture: a readable step for each span drawn, in its unit,
// counted from what the span shows first.
#include "check/plot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(TimeAxis, EachSpanGetsTicksInTheUnitOfItsStep)
{
    struct Case {
        const char *name;
        double t0, t1, reference;
        std::string unit;
        std::vector<std::string> labels;
    };
    const Case cases[] = {
        // A whole pass, 10 ms before its first byte to 10 ms after its line.
        {"a pass", 12.14, 13.91, 12.15, "s", {"0", "0.2", "0.4", "0.6", "0.8", "1", "1.2", "1.4", "1.6"}},
        // A frame of 80 µs with its margins.
        {"a frame", 2.0 - 4e-6, 2.0 + 84e-6, 2.0, "\u00b5s", {"0", "10", "20", "30", "40", "50", "60", "70", "80"}},
        // One UART character of 1.15 ms.
        {"a character", 5.0 - 104e-6, 5.0 + 1.146e-3, 5.0, "ms", {"0", "0.2", "0.4", "0.6", "0.8", "1"}},
        // A span the reference lies before: the labels go on from it.
        {"after the reference",
         1.5,
         2.5,
         1.0,
         "s",
         {"0.5", "0.6", "0.7", "0.8", "0.9", "1", "1.1", "1.2", "1.3", "1.4", "1.5"}},
    };
    for (const Case &c : cases) {
        const check::TimeAxis a = check::timeAxis(c.t0, c.t1, c.reference);
        EXPECT_EQ(a.unit, c.unit) << c.name;
        std::vector<std::string> labels;
        for (const check::TimeAxis::Tick &t : a.ticks) {
            labels.push_back(t.label);
            EXPECT_GE(t.seconds, c.t0 - 1e-12) << c.name;
            EXPECT_LE(t.seconds, c.t1 + 1e-12) << c.name;
        }
        EXPECT_EQ(labels, c.labels) << c.name;
    }
    EXPECT_TRUE(check::timeAxis(1, 1, 1).ticks.empty()) << "an empty span has no scale";
}

}  // namespace
