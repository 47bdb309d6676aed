// attachment_map.hpp: a message's map attachment, opened for reading.
#pragma once

#include "pyenvelo.hpp"

// Opened for reading and closed on every exit; the handle is null when the
// message has none, and code() is the library's answer.
class AttachmentMap {
public:
    explicit AttachmentMap(PyEnvelo& msg) : rc(solClient_msg_getBinaryAttachmentMap(msg.ptr(), &handle)) {
        if (rc != SOLCLIENT_OK) {
            handle = nullptr;
        }
    }
    ~AttachmentMap() {
        if (handle != nullptr) {
            solClient_container_closeMapStream(&handle);
        }
    }
    AttachmentMap(const AttachmentMap&) = delete;
    AttachmentMap& operator=(const AttachmentMap&) = delete;

    solClient_opaqueContainer_pt get() const { return handle; }
    solClient_returnCode_t code() const { return rc; }

private:
    solClient_opaqueContainer_pt handle = nullptr;
    solClient_returnCode_t rc;
};
