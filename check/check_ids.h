// The names of ranvale_check's checks, in the order of its report: the names a scenario may give.
#ifndef CHECK_CHECK_IDS_H
#define CHECK_CHECK_IDS_H

namespace check {

inline constexpr const char *kCheckIds[] = {
    "wiring",      "link.spi",    "link.uart",     "frames",  "order.startup", "order.passes",
    "timing.gaps", "timing.wait", "timing.period", "answers", "end-to-end",
};

}  // namespace check

#endif
