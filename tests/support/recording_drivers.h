// Driver tables for the SPI, I2S, ADC, PWM, timer and RTC wrappers whose
// slots record every call as a line of text (for example
// "pwm.control cmd=32 period=1000000 pulse=250000") and return a result the
// test chooses; and tables with every slot empty.
#pragma once

#include <string>
#include <vector>

#include "vexo_periph.h"
#include "vexo_spi.h"

namespace vexo_test
{

namespace calls
{
void clear();
std::vector<std::string> take();
// What every recording slot returns from now on (0 after clear()).
void set_result(i32 rc);
// Samples the ADC convert slot hands out, in order (then 0).
void set_adc_samples(const std::vector<u16> &samples);
// The most SPI transfers that were ever inside the xfer slot at once.
i32 spi_max_in_flight();
}  // namespace calls

extern const spi_intf_s kRecordingSpi;
extern const i2s_intf_s kRecordingI2s;
extern const adc_intf_s kRecordingAdc;
extern const pwm_intf_s kRecordingPwm;
extern const timer_intf_s kRecordingTimer;
extern const rtc_intf_s kRecordingRtc;

extern const spi_intf_s kEmptySpi;
extern const i2s_intf_s kEmptyI2s;
extern const adc_intf_s kEmptyAdc;
extern const pwm_intf_s kEmptyPwm;
extern const timer_intf_s kEmptyTimer;
extern const rtc_intf_s kEmptyRtc;

}  // namespace vexo_test
