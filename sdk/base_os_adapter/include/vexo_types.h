/* Basic types, status codes and the export macro shared by every public
 * header of the library. Plain C so that a C host can compile against it. */
#ifndef VEXO_TYPES_H
#define VEXO_TYPES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

typedef uint8_t u8;
typedef int8_t s8;
typedef int8_t i8;
typedef uint16_t u16;
typedef int16_t s16;
typedef int16_t i16;
typedef uint32_t u32;
typedef int32_t s32;
typedef int32_t i32;
typedef uint64_t u64;
typedef int64_t s64;
typedef int64_t i64;

typedef i32 OPERATE_RET;

#define OPRT_OK 0
#define OPRT_COM_ERROR (-1)
#define OPRT_INVALID_PARM (-2)
#define OPRT_MALLOC_FAILED (-3)
/* A text that is not JSON, or a JSON array asked for and not found. */
#define OPRT_NOT_JSON (-8)
/* A JSON member missing, or of the wrong kind or out of range. */
#define OPRT_JSON_MEMBER_INVALID (-9)
#define OPRT_NOT_SUPPORTED (-256)
#define OPRT_INTF_KIND_INVALID (-200)

#if defined(__GNUC__)
#define VEXO_API __attribute__((visibility("default")))
#define VEXO_PRINTF(fmt_idx, arg_idx) __attribute__((format(printf, fmt_idx, arg_idx)))
#else
#define VEXO_API
#define VEXO_PRINTF(fmt_idx, arg_idx)
#endif

#ifdef __cplusplus
#define VEXO_EXTERN_C_BEGIN extern "C" {
#define VEXO_EXTERN_C_END }
#else
#define VEXO_EXTERN_C_BEGIN
#define VEXO_EXTERN_C_END
#endif

#endif
