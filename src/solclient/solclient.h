/*
 * solclient.h: the messaging client library interface that envelo uses.
 *
 * Exactly the operations the module calls, with the record layouts the
 * module relies on. The project's own implementation lives beside this
 * header; a site holding the vendor's build of the same interface can put
 * that library in its place.
 *
 * Conventions
 *  - Every call returns a solClient_returnCode_t unless noted: 0 success,
 *    5 no such item, anything else failure. On failure the calling thread's
 *    last-error information (solClient_getLastErrorInfo) says why.
 *  - Out-parameters are written only on success.
 *  - A null message or container handle is refused with a failure code.
 *  - Pointers handed out point into the message or container and stay valid
 *    while it lives unchanged.
 */
#ifndef ENVELO_SOLCLIENT_H
#define ENVELO_SOLCLIENT_H

#include <stddef.h>
#include <stdint.h>

#if defined(SOLCLIENT_BUILDING_LIBRARY)
#define SOLCLIENT_API __attribute__((visibility("default")))
#else
#define SOLCLIENT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t solClient_returnCode_t;
typedef uint8_t solClient_bool_t;
typedef void *solClient_opaqueMsg_pt;
typedef void *solClient_opaqueContainer_pt;

/* Return codes. */
#define SOLCLIENT_OK 0
#define SOLCLIENT_EOS 4       /* end of a container's fields, in this library (see getNextField) */
#define SOLCLIENT_NOT_FOUND 5 /* no such item */
#define SOLCLIENT_FAIL (-1)

/* Why the last call failed (solClient_errorInfo_t.subCode). */
typedef enum solClient_subCode {
    SOLCLIENT_SUBCODE_OK = 0,
    SOLCLIENT_SUBCODE_PARAM_NULL_PTR = 1,     /* a required pointer or handle was null */
    SOLCLIENT_SUBCODE_PARAM_OUT_OF_RANGE = 2, /* a value outside what the header allows */
    SOLCLIENT_SUBCODE_INSUFFICIENT_SPACE = 3, /* the container's buffer is too small: retry larger */
    SOLCLIENT_SUBCODE_OUT_OF_MEMORY = 4,      /* an allocation failed */
    SOLCLIENT_SUBCODE_DATA_ERROR = 5,         /* a truncated or malformed encoding */
    SOLCLIENT_SUBCODE_NESTING_TOO_DEEP = 6,   /* containers nested beyond the fixed bound */
    SOLCLIENT_SUBCODE_NOT_FOUND = 7,          /* the item asked for does not exist */
    SOLCLIENT_SUBCODE_TYPE_MISMATCH = 8,      /* the field exists but has another type */
    SOLCLIENT_SUBCODE_INVALID_HANDLE = 9      /* the handle is not a live message or container */
} solClient_subCode_t;

#define SOLCLIENT_ERRORINFO_TEXT_SIZE 256

/* Per-thread last error. Only errorStr is part of the module's contract. */
typedef struct solClient_errorInfo {
    int32_t subCode;      /* a solClient_subCode_t */
    int32_t responseCode; /* always 0 here: no broker is involved */
    char errorStr[SOLCLIENT_ERRORINFO_TEXT_SIZE];
} solClient_errorInfo_t, *solClient_errorInfo_pt;

/* Destination types. In C++ the type is a full 32-bit integer, so that any
 * code a caller passes (the library refuses unknown ones) is a valid value. */
#ifdef __cplusplus
#define SOLCLIENT_INT32_ENUM : int32_t
#else
#define SOLCLIENT_INT32_ENUM
#endif
typedef enum solClient_destinationType SOLCLIENT_INT32_ENUM {
    SOLCLIENT_NULL_DESTINATION = -1,
    SOLCLIENT_TOPIC_DESTINATION = 0,
    SOLCLIENT_QUEUE_DESTINATION = 1,
    SOLCLIENT_TOPIC_TEMP_DESTINATION = 2,
    SOLCLIENT_QUEUE_TEMP_DESTINATION = 3
} solClient_destinationType;

typedef struct solClient_destination {
    solClient_destinationType destType;
    const char *dest; /* NUL-terminated name */
} solClient_destination, solClient_destination_t;

/* Longest destination name, in bytes without the NUL. */
#define SOLCLIENT_MAX_DESTINATION_NAME 250
/* Longest correlation id and HTTP content type, in bytes without the NUL. */
#define SOLCLIENT_MAX_HEADER_STRING 256

/* Delivery modes. */
#define SOLCLIENT_DELIVERY_MODE_DIRECT 0
#define SOLCLIENT_DELIVERY_MODE_PERSISTENT 16
#define SOLCLIENT_DELIVERY_MODE_NONPERSISTENT 32

/* Classes of service, counted from 0. */
#define SOLCLIENT_COS_MAX 2

/* Field type codes of structured data. */
typedef enum solClient_fieldType {
    SOLCLIENT_BOOL = 0,
    SOLCLIENT_UINT8 = 1,
    SOLCLIENT_INT8 = 2,
    SOLCLIENT_UINT16 = 3,
    SOLCLIENT_INT16 = 4,
    SOLCLIENT_UINT32 = 5,
    SOLCLIENT_INT32 = 6,
    SOLCLIENT_UINT64 = 7,
    SOLCLIENT_INT64 = 8,
    SOLCLIENT_WCHAR = 9, /* a UTF-16 code unit, zero-extended: read as int32 */
    SOLCLIENT_STRING = 10,
    SOLCLIENT_BYTEARRAY = 11,
    SOLCLIENT_FLOAT = 12,
    SOLCLIENT_DOUBLE = 13,
    SOLCLIENT_MAP = 14,
    SOLCLIENT_STREAM = 15,
    SOLCLIENT_NULL = 16,        /* a field that carries no value */
    SOLCLIENT_DESTINATION = 17, /* a destination: type and name */
    SOLCLIENT_FIELD_TYPE_COUNT = 18
} solClient_fieldType_t;

/* One field of a container, as solClient_container_getNextField delivers it. */
typedef struct solClient_field {
    int32_t type;    /* a solClient_fieldType_t */
    uint32_t length; /* bytes of a string (with its NUL) or byte array; 0 otherwise */
    union {
        solClient_bool_t boolean;
        uint8_t uint8;
        int8_t int8;
        uint16_t uint16;
        int16_t int16;
        uint32_t uint32;
        int32_t int32;
        uint64_t uint64;
        int64_t int64;
        uint16_t wchar;
        const char *string;
        const uint8_t *bytearray;
        float float32;
        double float64;
        solClient_opaqueContainer_pt map;
        solClient_opaqueContainer_pt stream;
        solClient_destination_t dest; /* type code 17 */
    } value;
} solClient_field_t;

/* This library's deepest nesting of containers inside a container, on writing
 * and reading. Another build of the interface may allow more or less: the
 * module assumes no bound of the library's. */
#define SOLCLIENT_MAX_NESTING_DEPTH 64

/* Error information */
SOLCLIENT_API solClient_errorInfo_pt solClient_getLastErrorInfo(void);

/* Message lifecycle */
SOLCLIENT_API solClient_returnCode_t solClient_msg_alloc(solClient_opaqueMsg_pt *msg_p);
SOLCLIENT_API solClient_returnCode_t solClient_msg_free(solClient_opaqueMsg_pt *msg_p);
/* Readable multi-line description, NUL-terminated within bufferSize. Text that
 * does not fit is cut after its last whole line (or at a character boundary
 * when no line fits). This library writes valid UTF-8; a caller can rely
 * only on the NUL (as for the error text). */
SOLCLIENT_API solClient_returnCode_t solClient_msg_dump(solClient_opaqueMsg_pt msg_p, char *buffer_p,
                                                        size_t bufferSize);

/* Headers: setters. A refused value changes nothing. A destination of type
 * SOLCLIENT_NULL_DESTINATION (any name, even null) removes the message's
 * destination (or reply-to): the getter then returns SOLCLIENT_NOT_FOUND. */
SOLCLIENT_API solClient_returnCode_t solClient_msg_setDestination(solClient_opaqueMsg_pt msg_p,
                                                                  const solClient_destination_t *dest_p,
                                                                  size_t destSize);
SOLCLIENT_API solClient_returnCode_t solClient_msg_setReplyTo(solClient_opaqueMsg_pt msg_p,
                                                              const solClient_destination_t *dest_p,
                                                              size_t destSize);
SOLCLIENT_API solClient_returnCode_t solClient_msg_setDeliveryMode(solClient_opaqueMsg_pt msg_p, uint32_t mode);
SOLCLIENT_API solClient_returnCode_t solClient_msg_setClassOfService(solClient_opaqueMsg_pt msg_p, uint32_t cos);
SOLCLIENT_API solClient_returnCode_t solClient_msg_setElidingEligible(solClient_opaqueMsg_pt msg_p,
                                                                      solClient_bool_t elide);
SOLCLIENT_API solClient_returnCode_t solClient_msg_setAsReplyMsg(solClient_opaqueMsg_pt msg_p,
                                                                 solClient_bool_t isReply);
SOLCLIENT_API solClient_returnCode_t solClient_msg_setDeliverToOne(solClient_opaqueMsg_pt msg_p,
                                                                   solClient_bool_t val);
SOLCLIENT_API solClient_returnCode_t solClient_msg_setCorrelationId(solClient_opaqueMsg_pt msg_p,
                                                                    const char *correlationId_p);

/* Headers: getters */
SOLCLIENT_API solClient_returnCode_t solClient_msg_getDestination(solClient_opaqueMsg_pt msg_p,
                                                                  solClient_destination_t *dest_p,
                                                                  size_t destSize);
SOLCLIENT_API solClient_returnCode_t solClient_msg_getReplyTo(solClient_opaqueMsg_pt msg_p,
                                                              solClient_destination_t *dest_p, size_t destSize);
SOLCLIENT_API solClient_returnCode_t solClient_msg_getDeliveryMode(solClient_opaqueMsg_pt msg_p, uint32_t *mode_p);
SOLCLIENT_API solClient_returnCode_t solClient_msg_getClassOfService(solClient_opaqueMsg_pt msg_p, uint32_t *cos_p);
SOLCLIENT_API solClient_returnCode_t solClient_msg_getCorrelationId(solClient_opaqueMsg_pt msg_p,
                                                                    const char **correlationId_p);
SOLCLIENT_API solClient_returnCode_t solClient_msg_getHttpContentType(solClient_opaqueMsg_pt msg_p,
                                                                      const char **type_p);
/* These two return the flag itself; a null handle reads as false. */
SOLCLIENT_API solClient_bool_t solClient_msg_isReplyMsg(solClient_opaqueMsg_pt msg_p);
SOLCLIENT_API solClient_bool_t solClient_msg_isElidingEligible(solClient_opaqueMsg_pt msg_p);

/* Binary attachment: raw bytes, or a structured container */
SOLCLIENT_API solClient_returnCode_t solClient_msg_setBinaryAttachment(solClient_opaqueMsg_pt msg_p,
                                                                       const void *buf_p, uint32_t size);
SOLCLIENT_API solClient_returnCode_t solClient_msg_getBinaryAttachmentPtr(solClient_opaqueMsg_pt msg_p,
                                                                          void **buf_p, uint32_t *size_p);
SOLCLIENT_API solClient_returnCode_t solClient_msg_setBinaryAttachmentContainer(
    solClient_opaqueMsg_pt msg_p, solClient_opaqueContainer_pt container_p);
/* Opens the message's map attachment; the caller closes the handle. The
 * handle is read-only and stays readable after the attachment is replaced
 * or the message freed. */
SOLCLIENT_API solClient_returnCode_t solClient_msg_getBinaryAttachmentMap(solClient_opaqueMsg_pt msg_p,
                                                                          solClient_opaqueContainer_pt *map_p);

/* User-property map: owned by the message, never closed by the caller (a
 * close only clears the caller's pointer). size is a starting hint: the map
 * grows as fields are added. Creating it for a message that has one may
 * return that map, put a new, empty one in its place, or fail: ask for it
 * with getUserPropertyMap first. */
SOLCLIENT_API solClient_returnCode_t solClient_msg_createUserPropertyMap(solClient_opaqueMsg_pt msg_p,
                                                                         solClient_opaqueContainer_pt *map_p,
                                                                         uint32_t size);
SOLCLIENT_API solClient_returnCode_t solClient_msg_getUserPropertyMap(solClient_opaqueMsg_pt msg_p,
                                                                      solClient_opaqueContainer_pt *map_p);

/* Containers, encoded into the caller's buffer. How much of the buffer the
 * encoding may use is the library's own: a buffer may be refused, or fill,
 * before its size is reached. */
SOLCLIENT_API solClient_returnCode_t solClient_container_createMap(solClient_opaqueContainer_pt *map_p,
                                                                   char *buf_p, size_t size);
SOLCLIENT_API solClient_returnCode_t solClient_container_createStream(solClient_opaqueContainer_pt *stream_p,
                                                                      char *buf_p, size_t size);
SOLCLIENT_API solClient_returnCode_t solClient_container_closeMapStream(solClient_opaqueContainer_pt *container_p);

/* Adds: name is the field name in a map and must be null in a stream.
 * Whether an add under a name the map already holds replaces that field or
 * adds a second one is the library's choice: this library replaces it in a
 * message's user-property map and adds a second one elsewhere. */
SOLCLIENT_API solClient_returnCode_t solClient_container_addString(solClient_opaqueContainer_pt container_p,
                                                                   const char *value, const char *name);
SOLCLIENT_API solClient_returnCode_t solClient_container_addInt64(solClient_opaqueContainer_pt container_p,
                                                                  int64_t value, const char *name);
SOLCLIENT_API solClient_returnCode_t solClient_container_addDouble(solClient_opaqueContainer_pt container_p,
                                                                   double value, const char *name);
SOLCLIENT_API solClient_returnCode_t solClient_container_addBoolean(solClient_opaqueContainer_pt container_p,
                                                                    solClient_bool_t value, const char *name);
/* Copies the child's encoding; the caller closes the child afterwards. */
SOLCLIENT_API solClient_returnCode_t solClient_container_addContainer(solClient_opaqueContainer_pt container_p,
                                                                      solClient_opaqueContainer_pt child_p,
                                                                      const char *name);

/* Reads */
/* A string field under name; 5 when there is none; failure
 * (SOLCLIENT_SUBCODE_TYPE_MISMATCH) when that field is not a string. Of
 * several fields under one name, which one is the library's choice: this
 * library gives the one added last. */
SOLCLIENT_API solClient_returnCode_t solClient_container_getStringPtr(solClient_opaqueContainer_pt map_p,
                                                                      const char **value_p, const char *name);
SOLCLIENT_API solClient_returnCode_t solClient_container_rewind(solClient_opaqueContainer_pt container_p);
/* 0 per field; at the end, and on a malformed encoding, another code: a
 * caller can rely only on it not being 0 (this library returns SOLCLIENT_EOS
 * at the end and SOLCLIENT_FAIL on a malformed encoding).
 * name_p may be null; for stream fields the name is null. Nested containers
 * come back as handles owned by this container and freed with it (reading
 * the same field again gives the same handle, rewound; closing one early
 * detaches it). A failure leaves the position where it was. */
SOLCLIENT_API solClient_returnCode_t solClient_container_getNextField(solClient_opaqueContainer_pt container_p,
                                                                     solClient_field_t *field_p, size_t fieldSize,
                                                                     const char **name_p);

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(solClient_destinationType) == 4, "destination type is a 32-bit code");
static_assert(sizeof(solClient_destination_t) == 16, "destination record is 16 bytes");
static_assert(offsetof(solClient_destination_t, dest) == 8, "destination name pointer follows the type");
static_assert(sizeof(solClient_field_t) == 24, "field record is 24 bytes");
static_assert(offsetof(solClient_field_t, type) == 0, "field type code comes first");
static_assert(offsetof(solClient_field_t, value) == 8, "field value starts at byte 8");
static_assert(offsetof(solClient_errorInfo_t, errorStr) == 8, "error text starts at byte 8");
static_assert(sizeof(solClient_returnCode_t) == 4, "return code is 32-bit");
#endif

#endif /* ENVELO_SOLCLIENT_H */
