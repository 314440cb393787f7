// SYSCTL: oscillator frequency, MCLK divider (together the CPU clock) and the brown-out level.
#ifndef PLATFORM_SIM_SYSCTL_MODEL_H
#define PLATFORM_SIM_SYSCTL_MODEL_H

#include "platform/sim/register_table.h"

namespace simboard {

class SysctlModel : public RegisterTableModel<SysctlModel> {
public:
    SysctlModel(uint32_t base, Clock &clock, BusCounters &counters);

    uint32_t sysoscHz() const;
    uint32_t mclkDivider() const { return mdiv_ + 1; }  // 1 to 16
    uint32_t cpuHz() const { return sysoscHz() / mclkDivider(); }
    uint32_t borThreshold() const { return borThreshold_; }  // as written, not yet applied
    uint32_t borLevel() const { return borLevel_; }          // applied by BORCLRCMD

protected:
    void resetState() override { borLevel_ = 0; }

private:
    // What changes as it runs, for a snapshot.
    template <class Self>
    static auto runFields(Self &m)
    {
        return std::tie(m.freq_, m.mdiv_, m.borThreshold_, m.borLevel_);
    }
    std::unique_ptr<ModelState> saveModel() const override { return saveFields(runFields(*this)); }
    void restoreModel(const ModelState &state) override { restoreFields(runFields(*this), state); }

    static const Register<SysctlModel> kRegisters[];

    void clockChanged(uint32_t, uint32_t) { clock_.setCpuHz(cpuHz()); }
    void borClearCommand(uint32_t value, uint32_t);

    uint32_t freq_ = 0;
    uint32_t mdiv_ = 0;
    uint32_t borThreshold_ = 0;
    uint32_t borLevel_ = 0;
};

}  // namespace simboard

#endif
