/* The JSON-RPC dialect of the LAN RPC: the version member is "json_rpc" and
 * replies are matched by the frame's sequence number, so error replies that
 * the endpoint builds itself carry the id 1.
 *
 * A handle is caller storage, zeroed before first use, owning its JSON tree
 * and the buffer of the last binary read; jrpc_delete releases both (once).
 * Results: 0; -1 selector does not fit the kind or binary length mismatch;
 * -2 kind does not allow the read; -3 no memory; -7 tree not built; -9
 * member missing or not added; -32700 / -32600 from jrpc_parse. */
#ifndef JSON_RPC_H
#define JSON_RPC_H
#include "vexo_types.h"
VEXO_EXTERN_C_BEGIN

typedef enum {
    JRPC_REQUEST = 0,
    JRPC_RESPONSE = 1,
    JRPC_NOTIFICATION = 2,
    JRPC_ERROR = 3,
    JRPC_NOT_PARSED = 4,
} jrpc_type_e;

typedef u8 jrpc_node_e;
enum { JRPC_PARAMS = 0, JRPC_RESULT = 1 };

#define JRPC_PARSE_ERROR (-32700)
#define JRPC_INVALID_REQUEST (-32600)
#define JRPC_METHOD_NOT_FOUND (-32601)
/* The tree could not be built, or a member not written into it. */
#define JRPC_NOT_BUILT (-7)
/* A member missing, or one that could not be added. */
#define JRPC_NO_MEMBER (-9)

typedef struct {
    void *root; /* cJSON tree */
    u8 *binary;
    i32 kind; /* jrpc_type_e */
} jrpc_s;

VEXO_API extern const char *const jrpc_string[9];

VEXO_API i32 jrpc_create_request(jrpc_s *h, const char *method, i32 id);
VEXO_API i32 jrpc_create_notification(jrpc_s *h, const char *method);
VEXO_API i32 jrpc_create_response(jrpc_s *h, i32 id);
VEXO_API i32 jrpc_create_error(jrpc_s *h, i32 id, i32 code, const char *message);
VEXO_API i32 jrpc_make_parse_error_msg(jrpc_s *h);
VEXO_API i32 jrpc_make_invalid_request_msg(jrpc_s *h);
VEXO_API i32 jrpc_make_method_not_found_msg(jrpc_s *h);

VEXO_API i32 jrpc_write_int(jrpc_s *h, jrpc_node_e node, const char *name, i32 value);
VEXO_API i32 jrpc_write_string(jrpc_s *h, jrpc_node_e node, const char *name, const char *value);
VEXO_API i32 jrpc_write_binary(jrpc_s *h, jrpc_node_e node, const char *name, const u8 *data, u16 len);

VEXO_API i32 jrpc_read_method(const jrpc_s *h, const char **method);
VEXO_API i32 jrpc_read_error(const jrpc_s *h, i32 *code, const char **message);
VEXO_API i32 jrpc_read_int(const jrpc_s *h, jrpc_node_e node, const char *name, i32 *value);
VEXO_API i32 jrpc_read_string(const jrpc_s *h, jrpc_node_e node, const char *name, const char **value);
/* A text whose length is not a positive multiple of 4 is refused with -9. */
VEXO_API i32 jrpc_read_binary(jrpc_s *h, jrpc_node_e node, const char *name, u8 **data, u16 *len);

VEXO_API i32 jrpc_parse(jrpc_s *h, const char *text);
/* A Malloc text (release with Free), NULL on failure. */
VEXO_API char *jrpc_print(const jrpc_s *h);
VEXO_API void jrpc_delete(jrpc_s *h);

VEXO_EXTERN_C_END
#endif
