/*
 * solclient_testing.h: entry points for TESTS ONLY.
 *
 * Not part of the client library interface (solclient.h) and not offered by
 * the vendor's library: code that ships must never call these. They let
 * tests build every field type, set headers that only a broker would set,
 * simulate allocation failure and inject received container bytes. Only a
 * library built for tests (ENVELO_SOLCLIENT_TEST_HOOKS) has them.
 */
#ifndef ENVELO_SOLCLIENT_TESTING_H
#define ENVELO_SOLCLIENT_TESTING_H

#include "solclient.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Adds one field of any type code. The value is read from field_p as
 * getNextField would deliver it: string (NUL-terminated), bytearray with
 * field_p->length bytes, map or stream as a container handle whose encoding
 * is copied, nothing for SOLCLIENT_NULL. name as for the typed adds. */
SOLCLIENT_API solClient_returnCode_t solClientTest_container_addField(solClient_opaqueContainer_pt container_p,
                                                                      const solClient_field_t *field_p,
                                                                      const char *name);

/* Sets the HTTP content type header, as a received message may carry it. */
SOLCLIENT_API solClient_returnCode_t solClientTest_msg_setHttpContentType(solClient_opaqueMsg_pt msg_p,
                                                                          const char *type_p);

/* Whether this is the strict build of the library (ENVELO_SOLCLIENT_STRICT):
 * tests of the library's own choices, where the interface leaves room, are
 * skipped against it. */
SOLCLIENT_API solClient_bool_t solClientTest_isStrict(void);

/* Makes the calling thread's next allocation (message or container) fail. */
SOLCLIENT_API void solClientTest_failNextAlloc(void);

/* Makes the calling thread's n-th library call from now fail, with the
 * text "injected failure", before it does anything (0 cancels); the calls
 * counted are those that return a code. */
SOLCLIENT_API void solClientTest_failCall(uint32_t n);
/* How many calls are left until that failure: 0 once it happened (or none
 * was asked for). */
SOLCLIENT_API uint32_t solClientTest_callsToFailure(void);

/* Attaches encoded container bytes as the message's map body, unchecked, as
 * if they had been received: every read of them must still be safe. */
SOLCLIENT_API solClient_returnCode_t solClientTest_msg_setReceivedMapAttachment(solClient_opaqueMsg_pt msg_p,
                                                                                const void *bytes_p,
                                                                                uint32_t size);

/* The encoded bytes of a container (the bytes it occupies in its buffer). */
SOLCLIENT_API solClient_returnCode_t solClientTest_container_getEncoding(solClient_opaqueContainer_pt container_p,
                                                                        const uint8_t **bytes_p, uint32_t *size_p);

#ifdef __cplusplus
}
#endif

#endif /* ENVELO_SOLCLIENT_TESTING_H */
