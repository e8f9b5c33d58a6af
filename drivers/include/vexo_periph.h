/* Thin wrappers over the host's I2S, ADC, PWM, timer and RTC drivers. The
 * host passes its objects to the wrappers directly (the RTC is registered
 * once, as class 7, port 7). The configuration records marked "the driver's"
 * are interpreted only by the host's driver; the library passes their
 * address to the init slot.
 *
 * A NULL object or table, and any RTC call before vexo_rtc_register, return
 * -2 without calling anything. An empty slot returns the family's default:
 * I2S and RTC -1; ADC convert -1, other ADC wrappers 0; PWM init, start,
 * stop, control and deinit 0, the PWM setters -1; timer wrappers 0. */
#ifndef VEXO_PERIPH_H
#define VEXO_PERIPH_H

#include "vexo_driver.h"

VEXO_EXTERN_C_BEGIN

/* The configuration record of the I2S, ADC and timer objects: the driver's. */
typedef struct {
    u32 word[4];
    void *priv;
} periph_cfg_s;

/* ---- I2S --------------------------------------------------------------- */
typedef periph_cfg_s i2s_cfg_s;

enum { I2S_CMD_START = 32, I2S_CMD_STOP = 33 };

typedef struct i2s_dev_s i2s_dev_s;
typedef struct {
    i32 (*init)(i2s_dev_s *dev, i2s_cfg_s *cfg);
    i32 (*write)(i2s_dev_s *dev, const void *data, u32 len);
    i32 (*read)(i2s_dev_s *dev, void *buf, u32 len);
    i32 (*control)(i2s_dev_s *dev, u8 cmd, void *arg);
    i32 (*deinit)(i2s_dev_s *dev);
} i2s_intf_s;

struct i2s_dev_s {
    driver_node_s node;
    i2s_cfg_s cfg;
    const i2s_intf_s *ops;
};

VEXO_API i32 vexo_i2s_init(i2s_dev_s *dev);
VEXO_API i32 vexo_i2s_start(i2s_dev_s *dev);
VEXO_API i32 vexo_i2s_stop(i2s_dev_s *dev);
VEXO_API i32 vexo_i2s_write(i2s_dev_s *dev, const void *data, u32 len);
VEXO_API i32 vexo_i2s_read(i2s_dev_s *dev, void *buf, u32 len);
VEXO_API i32 vexo_i2s_control(i2s_dev_s *dev, u8 cmd, void *arg);
VEXO_API i32 vexo_i2s_deinit(i2s_dev_s *dev);

/* ---- ADC --------------------------------------------------------------- */
typedef periph_cfg_s adc_cfg_s;

typedef struct adc_dev_s adc_dev_s;
typedef struct {
    i32 (*init)(adc_dev_s *dev, adc_cfg_s *cfg);
    i32 (*convert)(adc_dev_s *dev, u16 *sample);
    i32 (*control)(adc_dev_s *dev, u8 cmd, void *arg);
    i32 (*deinit)(adc_dev_s *dev);
} adc_intf_s;

struct adc_dev_s {
    driver_node_s node;
    adc_cfg_s cfg;
    const adc_intf_s *ops;
};

VEXO_API i32 vexo_adc_init(adc_dev_s *dev);
/* One conversion per cell; the bitwise OR of the results (0 for count 0). */
VEXO_API i32 vexo_adc_convert(adc_dev_s *dev, u16 *samples, u16 count);
VEXO_API i32 vexo_adc_control(adc_dev_s *dev, u8 cmd, void *arg);
VEXO_API i32 vexo_adc_deinit(adc_dev_s *dev);

/* ---- PWM --------------------------------------------------------------- */
typedef struct {
    u8 drv_priv; /* the driver's; the library never touches it */
    u8 polarity;
    u32 period; /* ns */
    u32 pulse;  /* ns */
    float duty; /* 0 to 1 */
} pwm_cfg_s;

enum {
    PWM_CMD_SET_PERIOD_PULSE = 32, /* argument: the pwm_cfg_s */
    PWM_CMD_SET_PERIOD = 33,       /* argument: the pwm_cfg_s */
    PWM_CMD_SET_PULSE = 34,        /* argument: the pwm_cfg_s */
    PWM_CMD_SET_POLARITY = 35,     /* argument: the polarity value itself */
};

typedef struct pwm_dev_s pwm_dev_s;
typedef struct {
    i32 (*init)(pwm_dev_s *dev, pwm_cfg_s *cfg);
    i32 (*start)(pwm_dev_s *dev);
    i32 (*stop)(pwm_dev_s *dev);
    i32 (*control)(pwm_dev_s *dev, u8 cmd, void *arg);
    i32 (*deinit)(pwm_dev_s *dev);
} pwm_intf_s;

struct pwm_dev_s {
    driver_node_s node;
    pwm_cfg_s cfg;
    const pwm_intf_s *ops;
};

VEXO_API i32 vexo_pwm_init(pwm_dev_s *dev);
VEXO_API i32 vexo_pwm_start(pwm_dev_s *dev);
VEXO_API i32 vexo_pwm_stop(pwm_dev_s *dev);
VEXO_API i32 vexo_pwm_control(pwm_dev_s *dev, u8 cmd, void *arg);
VEXO_API i32 vexo_pwm_deinit(pwm_dev_s *dev);
/* The setters store the new values even when the control slot is empty.
 * period = 1e9 / frequency ns, pulse = period x duty (single precision,
 * truncated). -2, storing nothing, for a frequency of 0 or below and for a
 * period or pulse that does not fit 32 bits. */
VEXO_API i32 vexo_pwm_set(pwm_dev_s *dev, float frequency, float duty);
VEXO_API i32 vexo_pwm_frequency_set(pwm_dev_s *dev, float frequency);
VEXO_API i32 vexo_pwm_duty_set(pwm_dev_s *dev, float duty);
VEXO_API i32 vexo_pwm_polarity_set(pwm_dev_s *dev, u8 polarity);

/* ---- hardware timer ---------------------------------------------------- */
typedef periph_cfg_s timer_cfg_s;

typedef struct timer_dev_s timer_dev_s;
typedef struct {
    i32 (*init)(timer_dev_s *dev, timer_cfg_s *cfg);
    i32 (*start)(timer_dev_s *dev, u32 value);
    i32 (*stop)(timer_dev_s *dev);
    i32 (*control)(timer_dev_s *dev, u8 cmd, void *arg);
    i32 (*deinit)(timer_dev_s *dev);
} timer_intf_s;

struct timer_dev_s {
    driver_node_s node;
    timer_cfg_s cfg;
    const timer_intf_s *ops;
};

VEXO_API i32 vexo_timer_init(timer_dev_s *dev);
VEXO_API i32 vexo_timer_start(timer_dev_s *dev, u32 value);
VEXO_API i32 vexo_timer_stop(timer_dev_s *dev);
VEXO_API i32 vexo_timer_control(timer_dev_s *dev, u8 cmd, void *arg);
VEXO_API i32 vexo_timer_deinit(timer_dev_s *dev);

/* ---- RTC --------------------------------------------------------------- */
/* The meaning of the time value belongs to the host's driver. */
typedef struct {
    i32 (*init)(void);
    i32 (*time_get)(u32 *time);
    i32 (*time_set)(u32 time);
    i32 (*control)(u8 cmd, void *arg);
    i32 (*deinit)(void);
} rtc_intf_s;

/* Stores the table (a later call replaces it) and registers the RTC object
 * as class 7, port 7; 0, or -2 for a NULL table. */
VEXO_API i32 vexo_rtc_register(const rtc_intf_s *intf);
VEXO_API i32 vexo_rtc_init(void);
VEXO_API i32 vexo_rtc_time_get(u32 *time);
VEXO_API i32 vexo_rtc_time_set(u32 time);
VEXO_API i32 vexo_rtc_control(u8 cmd, void *arg);
VEXO_API i32 vexo_rtc_deinit(void);

VEXO_EXTERN_C_END

#endif
