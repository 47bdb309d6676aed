// attachment_map.hpp: a message's map attachment, opened for reading.
#pragma once

#include "library_calls.hpp"
#include "pyenvelo.hpp"

// Opened for reading and closed on every exit; the handle is null when the
// message has none, and code() is the library's answer.
class AttachmentMap {
public:
    explicit AttachmentMap(PyEnvelo& msg)
        : rc(handle.open([&](solClient_opaqueContainer_pt* opened) {
              return solClient_msg_getBinaryAttachmentMap(msg.ptr(), opened);
          })) {}

    solClient_opaqueContainer_pt get() const { return handle.get(); }
    solClient_returnCode_t code() const { return rc; }

private:
    ContainerHandle handle;
    solClient_returnCode_t rc;
};
