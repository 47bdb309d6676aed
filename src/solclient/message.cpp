// message.cpp: message lifecycle, headers, attachment and user properties.
#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "internal.hpp"

namespace solclient {
namespace {

// Starting room of a user-property map when the caller's hint is odd.
constexpr uint32_t kMinPropertyHint = 64;
// Bounds only the first reservation of createUserPropertyMap, not what the map may hold: a hint of
// 0 reserves 64 bytes, a hint of 5000000 reserves 1048576, and a hint between the two bounds is
// taken as it is.
constexpr uint32_t kMaxPropertyHint = 1u << 20;

// Backs an empty attachment, so its pointer is never null.
constexpr uint8_t kEmptyBytes[1] = {0};

const char* dest_kind(bool reply_to) { return reply_to ? "reply-to" : "destination"; }

// Every check comes before the slot is touched, so a refused record leaves the destination that
// the message had. reply_to picks both the slot to write and the word that the error texts use.
solClient_returnCode_t set_dest(Message* m, const solClient_destination_t* d, size_t size, bool reply_to) {
    if (d == nullptr) return fail(SOLCLIENT_SUBCODE_PARAM_NULL_PTR, "null %s record", dest_kind(reply_to));
    // size is the caller's idea of the record's size. A shorter record would be read past its end;
    // a longer one is accepted, and only the fields known here are read.
    if (size < sizeof(solClient_destination_t))
        return fail(SOLCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, "%s record size %zu is less than %zu", dest_kind(reply_to),
                    size, sizeof(solClient_destination_t));
    const solClient_destinationType type = d->destType;
    if (!valid_dest_type(type))
        return fail(SOLCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, "%s type %d out of range (-1..3)", dest_kind(reply_to),
                    static_cast<int>(type));
    Boxed<Destination>& slot = reply_to ? m->reply_to : m->destination;
    // Handled before the name is looked at, since a null destination may come with a null name.
    if (type == SOLCLIENT_NULL_DESTINATION) {
        slot.reset();  // the null destination: the message then has none
        return changed(*m);
    }
    if (d->dest == nullptr) return fail(SOLCLIENT_SUBCODE_PARAM_NULL_PTR, "null %s name", dest_kind(reply_to));
    // Scans at most 251 bytes, so a name without a NUL is not followed further. A name of 250
    // bytes gives n = 250 and passes; any longer one gives 251 and is refused, whatever its real
    // length.
    const size_t n = strnlen(d->dest, SOLCLIENT_MAX_DESTINATION_NAME + 1);
    if (n > SOLCLIENT_MAX_DESTINATION_NAME)
        return fail(SOLCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, "%s name longer than %d bytes", dest_kind(reply_to),
                    SOLCLIENT_MAX_DESTINATION_NAME);
    // The name is copied before the slot is assigned. A caller may therefore pass back a record
    // that get_dest filled from this same slot, and a failed copy leaves the old destination
    // whole.
    Destination next{type, std::string(d->dest, n)};
    slot = std::move(next);
    return changed(*m);
}

// Fills the caller's record without copying the name: dest points into the message's own string,
// so it goes stale when that destination is set again or the message is freed. The record is left
// as it was on every failure.
solClient_returnCode_t get_dest(Message* m, solClient_destination_t* d, size_t size, bool reply_to) {
    if (d == nullptr) return fail(SOLCLIENT_SUBCODE_PARAM_NULL_PTR, "null %s out-pointer", dest_kind(reply_to));
    if (size < sizeof(solClient_destination_t))
        return fail(SOLCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, "%s record size %zu is less than %zu", dest_kind(reply_to),
                    size, sizeof(solClient_destination_t));
    const Boxed<Destination>& slot = reply_to ? m->reply_to : m->destination;
    if (!slot) return not_found("message has no %s", dest_kind(reply_to));
    d->destType = slot->type;
    d->dest = slot->name.c_str();
    return SOLCLIENT_OK;
}

// One getter for the string headers: slot names the member to read and what names it in the error
// texts. The pointer handed out belongs to the message, as in get_dest.
solClient_returnCode_t get_header_string(Message* m, const char** out, const char* what,
                                         Boxed<std::string> Message::*slot) {
    if (out == nullptr) return fail(SOLCLIENT_SUBCODE_PARAM_NULL_PTR, "null %s out-pointer", what);
    const Boxed<std::string>& v = m->*slot;
    if (!v) return not_found("message has no %s", what);
    *out = v->c_str();
    return SOLCLIENT_OK;
}

// Any nonzero value counts as true, so a caller's 2 is stored as true and read back by get_flag as
// 1.
solClient_returnCode_t set_flag(Message* m, bool Message::*flag, solClient_bool_t value) {
    m->*flag = value != 0;
    return changed(*m);
}

// The result is the flag itself, which leaves no room for a return code: a handle that as_message
// refuses reads the same as a flag that is off.
solClient_bool_t get_flag(void* msg_p, bool Message::*flag) noexcept {
    Message* m = as_message(msg_p);
    return m != nullptr && m->*flag ? 1 : 0;
}

}  // namespace

// Checks a header string: non-null, at most SOLCLIENT_MAX_HEADER_STRING bytes.
solClient_returnCode_t set_header_string(Message* m, const char* value, const char* what,
                                         Boxed<std::string> Message::*slot) {
    if (value == nullptr) return fail(SOLCLIENT_SUBCODE_PARAM_NULL_PTR, "null %s", what);
    // Stops one byte past the limit, as for destination names: 256 bytes pass, 257 or more are
    // refused. An empty string passes and is stored, so the getter then gives "" and not "not
    // found".
    const size_t n = strnlen(value, SOLCLIENT_MAX_HEADER_STRING + 1);
    if (n > SOLCLIENT_MAX_HEADER_STRING)
        return fail(SOLCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, "%s longer than %d bytes", what, SOLCLIENT_MAX_HEADER_STRING);
    // The new string is built before the old one is replaced, so value may be the very pointer
    // that the getter gave out for this slot.
    m->*slot = std::string(value, n);
    return changed(*m);
}

// Called last by each setter, which returns its result; it is success every time, so a setter must
// have done all its checks before. With kMoveStorageOnChange set, it also gives the stored values
// new storage, so that a caller who keeps a pointer across a change does not go on finding the old
// value there by luck. Without it, the block is not compiled and the call costs nothing.
solClient_returnCode_t changed(Message& m) {
    if constexpr (strict::kMoveStorageOnChange) {
        m.destination.relocate();
        m.reply_to.relocate();
        m.correlation_id.relocate();
        m.http_content_type.relocate();
        // Replaces the vector instead of moving its bytes, so a map handle opened on the
        // attachment keeps reading the old one through its own share.
        if (m.attachment) m.attachment = std::make_shared<std::vector<uint8_t>>(*m.attachment);
        if (Container* map = m.user_properties.get()) {
            // Relies on a user-property map always having its grow vector, which
            // createUserPropertyMap sets before it stores the map. The Container object itself
            // stays where it is, so the map's handle remains valid while pointers into its bytes,
            // and the nested handles cleared below, do not.
            map->grow = std::make_shared<std::vector<uint8_t>>(*map->grow);
            map->children.clear();
        }
    }
    return SOLCLIENT_OK;
}

// Storage of at most this many bytes is reused for any smaller attachment;
// larger storage only for an attachment of at least half its size.
constexpr size_t kReusedAttachmentSlack = 4096;

// The common end of raw and container attachments: copies the bytes into the message, in the
// storage it holds when that fits and nobody else uses it, otherwise in new storage. The caller's
// buffer is not needed afterwards.
solClient_returnCode_t set_attachment_bytes(Message& m, AttachmentKind kind, const void* bytes, uint32_t size) {
    // Null with size 0 is allowed and stores an empty attachment. That differs from having none,
    // because the kind is still set below.
    if (bytes == nullptr && size > 0)
        return fail(SOLCLIENT_SUBCODE_PARAM_NULL_PTR, "null attachment buffer with size %" PRIu32, size);
    const auto* first = static_cast<const uint8_t*>(bytes);
    std::vector<uint8_t>* held = m.attachment.get();
    // A use count above 1 means that an open map handle reads these bytes, so they must not be
    // overwritten. The capacity bound keeps a small attachment from holding on to a large block:
    // for 100 bytes, storage up to 4096 is reused; for 10000 bytes, up to 20000. Doubling is done
    // in size_t because a 32-bit size could wrap.
    const bool reusable = held != nullptr && m.attachment.use_count() == 1 && held->capacity() >= size &&
                          held->capacity() <= std::max<size_t>(2 * size_t{size}, kReusedAttachmentSlack);
    // True when the source overlaps the held bytes, as when a caller passes back part of what
    // getBinaryAttachmentPtr gave. With 100 bytes held at address 1000, a source of 20 bytes at
    // 1050 overlaps (1050 < 1100 and 1070 > 1000), while one at 1100 does not. vector::assign may
    // not read from its own elements, so such a source takes the other branch.
    const bool aliases = held != nullptr && !held->empty() && first != nullptr && first < held->data() + held->size() &&
                         first + size > held->data();
    if (reusable && !aliases) {
        held->assign(first, first + size);
    } else {
        // The new vector is complete before the old one is let go, so an overlapping source is
        // still there while it is copied. Open map handles keep the old vector alive.
        m.attachment = std::make_shared<std::vector<uint8_t>>(first, first + size);
    }
    // Set only after the bytes are stored: the getters take any kind but None to mean that
    // attachment is not null.
    m.attachment_kind = kind;
    return changed(m);
}

}  // namespace solclient

using namespace solclient;

extern "C" {

// The caller owns the new message and gives it back with solClient_msg_free. The out-pointer is
// written last, so it is untouched on failure.
solClient_returnCode_t solClient_msg_alloc(solClient_opaqueMsg_pt* msg_p) {
    return guarded([&]() -> solClient_returnCode_t {
        if (msg_p == nullptr) return fail(SOLCLIENT_SUBCODE_PARAM_NULL_PTR, "null message out-pointer");
        if (simulated_alloc_failure("a message")) return SOLCLIENT_FAIL;
        auto m = std::make_unique<Message>();
        *msg_p = to_opaque(m.release());
        return SOLCLIENT_OK;
    });
}

// Destroys the message and clears the one variable passed in. Other copies of the handle, and
// pointers got from the message, are left dangling; map handles opened on its attachment stay
// readable, since they share the bytes. On a refused handle the variable keeps its value.
solClient_returnCode_t solClient_msg_free(solClient_opaqueMsg_pt* msg_p) {
    return guarded([&]() -> solClient_returnCode_t {
        if (msg_p == nullptr) return fail(SOLCLIENT_SUBCODE_PARAM_NULL_PTR, "null message out-pointer");
        Message* m = as_message(*msg_p);
        if (m == nullptr) return SOLCLIENT_FAIL;
        std::unique_ptr<Message> owned(m);
        owned.reset();
        *msg_p = nullptr;
        return SOLCLIENT_OK;
    });
}

solClient_returnCode_t solClient_msg_setDestination(solClient_opaqueMsg_pt msg_p, const solClient_destination_t* dest_p,
                                                    size_t destSize) {
    return on_message(msg_p, [&](Message* m) { return set_dest(m, dest_p, destSize, false); });
}

solClient_returnCode_t solClient_msg_setReplyTo(solClient_opaqueMsg_pt msg_p, const solClient_destination_t* dest_p,
                                                size_t destSize) {
    return on_message(msg_p, [&](Message* m) { return set_dest(m, dest_p, destSize, true); });
}

solClient_returnCode_t solClient_msg_getDestination(solClient_opaqueMsg_pt msg_p, solClient_destination_t* dest_p,
                                                    size_t destSize) {
    return on_message(msg_p, [&](Message* m) { return get_dest(m, dest_p, destSize, false); });
}

solClient_returnCode_t solClient_msg_getReplyTo(solClient_opaqueMsg_pt msg_p, solClient_destination_t* dest_p,
                                                size_t destSize) {
    return on_message(msg_p, [&](Message* m) { return get_dest(m, dest_p, destSize, true); });
}

solClient_returnCode_t solClient_msg_setDeliveryMode(solClient_opaqueMsg_pt msg_p, uint32_t mode) {
    return on_message(msg_p, [&](Message* m) -> solClient_returnCode_t {
        // The modes are three separate values, not a range: 8 lies between 0 and 16 and is
        // refused.
        if (mode != SOLCLIENT_DELIVERY_MODE_DIRECT && mode != SOLCLIENT_DELIVERY_MODE_PERSISTENT &&
            mode != SOLCLIENT_DELIVERY_MODE_NONPERSISTENT)
            return fail(SOLCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, "delivery mode %" PRIu32 " out of range (0, 16, 32)", mode);
        m->delivery_mode = mode;
        return changed(*m);
    });
}

solClient_returnCode_t solClient_msg_getDeliveryMode(solClient_opaqueMsg_pt msg_p, uint32_t* mode_p) {
    return on_message(msg_p, [&](Message* m) -> solClient_returnCode_t {
        if (mode_p == nullptr) return fail(SOLCLIENT_SUBCODE_PARAM_NULL_PTR, "null delivery mode out-pointer");
        *mode_p = m->delivery_mode;
        return SOLCLIENT_OK;
    });
}

solClient_returnCode_t solClient_msg_setClassOfService(solClient_opaqueMsg_pt msg_p, uint32_t cos) {
    return on_message(msg_p, [&](Message* m) -> solClient_returnCode_t {
        // The value is unsigned, so the upper bound is enough: 0, 1 and 2 pass, 3 is refused.
        if (cos > SOLCLIENT_COS_MAX)
            return fail(SOLCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, "class of service %" PRIu32 " out of range (0..%d)", cos,
                        SOLCLIENT_COS_MAX);
        m->cos = cos;
        return changed(*m);
    });
}

solClient_returnCode_t solClient_msg_getClassOfService(solClient_opaqueMsg_pt msg_p, uint32_t* cos_p) {
    return on_message(msg_p, [&](Message* m) -> solClient_returnCode_t {
        if (cos_p == nullptr) return fail(SOLCLIENT_SUBCODE_PARAM_NULL_PTR, "null class of service out-pointer");
        *cos_p = m->cos;
        return SOLCLIENT_OK;
    });
}

solClient_returnCode_t solClient_msg_setElidingEligible(solClient_opaqueMsg_pt msg_p, solClient_bool_t elide) {
    return on_message(msg_p, [&](Message* m) { return set_flag(m, &Message::eliding, elide); });
}

solClient_returnCode_t solClient_msg_setAsReplyMsg(solClient_opaqueMsg_pt msg_p, solClient_bool_t isReply) {
    return on_message(msg_p, [&](Message* m) { return set_flag(m, &Message::reply, isReply); });
}

solClient_returnCode_t solClient_msg_setDeliverToOne(solClient_opaqueMsg_pt msg_p, solClient_bool_t val) {
    return on_message(msg_p, [&](Message* m) { return set_flag(m, &Message::deliver_to_one, val); });
}

solClient_bool_t solClient_msg_isReplyMsg(solClient_opaqueMsg_pt msg_p) { return get_flag(msg_p, &Message::reply); }

solClient_bool_t solClient_msg_isElidingEligible(solClient_opaqueMsg_pt msg_p) {
    return get_flag(msg_p, &Message::eliding);
}

solClient_returnCode_t solClient_msg_setCorrelationId(solClient_opaqueMsg_pt msg_p, const char* correlationId_p) {
    return on_message(msg_p, [&](Message* m) {
        return set_header_string(m, correlationId_p, "correlation id", &Message::correlation_id);
    });
}

solClient_returnCode_t solClient_msg_getCorrelationId(solClient_opaqueMsg_pt msg_p, const char** correlationId_p) {
    return on_message(msg_p, [&](Message* m) {
        return get_header_string(m, correlationId_p, "correlation id", &Message::correlation_id);
    });
}

// The interface has no setter for this header, so a message gives "not found" here until library
// code stores a value through set_header_string.
solClient_returnCode_t solClient_msg_getHttpContentType(solClient_opaqueMsg_pt msg_p, const char** type_p) {
    return on_message(msg_p, [&](Message* m) {
        return get_header_string(m, type_p, "HTTP content type", &Message::http_content_type);
    });
}

solClient_returnCode_t solClient_msg_setBinaryAttachment(solClient_opaqueMsg_pt msg_p, const void* buf_p,
                                                         uint32_t size) {
    return on_message(msg_p, [&](Message* m) -> solClient_returnCode_t {
        // Replaces whatever attachment there was, a map or stream included, and the kind becomes
        // Raw even if the bytes happen to encode a container.
        return set_attachment_bytes(*m, AttachmentKind::Raw, buf_p, size);
    });
}

solClient_returnCode_t solClient_msg_getBinaryAttachmentPtr(solClient_opaqueMsg_pt msg_p, void** buf_p,
                                                            uint32_t* size_p) {
    return on_message(msg_p, [&](Message* m) -> solClient_returnCode_t {
        if (buf_p == nullptr || size_p == nullptr)
            return fail(SOLCLIENT_SUBCODE_PARAM_NULL_PTR, "null attachment out-pointer");
        // Must come before the dereference below, as attachment may be null while the kind is
        // None.
        if (m->attachment_kind == AttachmentKind::None) return not_found("message has no binary attachment");
        // Works for each kind: a map or stream attachment gives its encoded bytes. An empty one
        // gives a pointer to kEmptyBytes with size 0. The interface's void** forces the const
        // away, but callers must only read, since that byte is constant.
        const std::vector<uint8_t>& a = *m->attachment;
        *buf_p = const_cast<uint8_t*>(a.empty() ? kEmptyBytes : a.data());
        *size_p = static_cast<uint32_t>(a.size());
        return SOLCLIENT_OK;
    });
}

solClient_returnCode_t solClient_msg_setBinaryAttachmentContainer(solClient_opaqueMsg_pt msg_p,
                                                                  solClient_opaqueContainer_pt container_p) {
    return on_message(msg_p, [&](Message* m) -> solClient_returnCode_t {
        Container* c = as_container(container_p);
        if (c == nullptr) return SOLCLIENT_FAIL;
        codec::Problem why;
        uint32_t depth = 0;
        // Checked before the message is changed, so a container that cannot be attached leaves the
        // earlier attachment in place.
        if (!check_for_copy(*c, 0, depth, why)) return fail(why.sub, "cannot attach container: %s", why.text);
        const codec::Bytes b = c->bytes();
        // The encoding is copied, so the container can be closed or extended afterwards without
        // effect on the message. It may even be a handle opened on this message's own attachment:
        // that handle's share raises the use count, so the bytes go to new storage.
        return set_attachment_bytes(*m, c->is_map() ? AttachmentKind::Map : AttachmentKind::Stream, b.data, b.size);
    });
}

solClient_returnCode_t solClient_msg_getBinaryAttachmentMap(solClient_opaqueMsg_pt msg_p,
                                                            solClient_opaqueContainer_pt* map_p) {
    return on_message(msg_p, [&](Message* m) -> solClient_returnCode_t {
        if (map_p == nullptr) return fail(SOLCLIENT_SUBCODE_PARAM_NULL_PTR, "null map out-pointer");
        // Separates "nothing there" (not found) from "there, but something else" (type mismatch);
        // only a map goes on.
        switch (m->attachment_kind) {
            case AttachmentKind::None: return not_found("message has no binary attachment");
            case AttachmentKind::Raw:
                return fail(SOLCLIENT_SUBCODE_TYPE_MISMATCH, "attachment is raw bytes, not a map");
            case AttachmentKind::Stream: return fail(SOLCLIENT_SUBCODE_TYPE_MISMATCH, "attachment is a stream, not a map");
            case AttachmentKind::Map: break;
        }
        const auto& store = m->attachment;
        // The cast loses nothing, because set_attachment_bytes takes its size as 32 bits.
        const codec::Bytes b{store->data(), static_cast<uint32_t>(store->size())};
        codec::Problem why;
        if (!codec::check_header(b, SOLCLIENT_MAP, why)) return fail(why.sub, "attachment map: %s", why.text);
        if (simulated_alloc_failure("a map handle")) return SOLCLIENT_FAIL;
        auto c = std::make_unique<Container>();
        c->kind = SOLCLIENT_MAP;
        // The handle reads the attachment's bytes in place. vdata and vsize are plain copies of
        // the pointer and size, valid only because keep holds the vector, and because
        // set_attachment_bytes does not write into a vector that is shared.
        c->store = Store::View;
        c->keep = store;  // shared: the handle outlives a replaced attachment or a freed message
        c->vdata = b.data;
        c->vsize = b.size;
        *map_p = to_opaque(c.release());
        return SOLCLIENT_OK;
    });
}

solClient_returnCode_t solClient_msg_createUserPropertyMap(solClient_opaqueMsg_pt msg_p,
                                                           solClient_opaqueContainer_pt* map_p, uint32_t size) {
    return on_message(msg_p, [&](Message* m) -> solClient_returnCode_t {
        if (map_p == nullptr) return fail(SOLCLIENT_SUBCODE_PARAM_NULL_PTR, "null map out-pointer");
        // What happens to a message that already has a map depends on mapCreation(): Refuse fails
        // here, Replace builds a new empty map below, and otherwise the existing map is returned
        // with its fields and the hint is ignored. A message without a map gets one in each case.
        if (m->user_properties && strict::mapCreation() == strict::MapCreation::Refuse)
            return fail(SOLCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, "message has a user-property map already");
        if (!m->user_properties || strict::mapCreation() == strict::MapCreation::Replace) {
            if (simulated_alloc_failure("a user-property map")) return SOLCLIENT_FAIL;
            // Built completely before it goes into the message, so a failed allocation leaves any
            // earlier map as it was. Once replaced, the earlier map's handles must no longer be
            // used.
            auto c = std::make_unique<Container>();
            c->kind = SOLCLIENT_MAP;
            c->store = Store::Growable;
            c->owner = m;
            c->grow = std::make_shared<std::vector<uint8_t>>();
            // Reserves room only; the resize that follows sets the real length to the bare header.
            // The header then written gives kHeaderSize as the length, which makes the bytes a
            // valid map with no fields.
            c->grow->reserve(std::clamp(size, kMinPropertyHint, kMaxPropertyHint));
            c->grow->resize(codec::kHeaderSize);
            codec::write_header(c->grow->data(), SOLCLIENT_MAP, codec::kHeaderSize);
            m->user_properties = std::move(c);
            // May swap the grow vector just made, but not the Container, so the handle given out
            // below is still the right one.
            changed(*m);
        }
        *map_p = to_opaque(m->user_properties.get());
        return SOLCLIENT_OK;
    });
}

// Gives the same handle that createUserPropertyMap gave. The message owns it, so it ends with the
// message and not with a close by the caller.
solClient_returnCode_t solClient_msg_getUserPropertyMap(solClient_opaqueMsg_pt msg_p,
                                                        solClient_opaqueContainer_pt* map_p) {
    return on_message(msg_p, [&](Message* m) -> solClient_returnCode_t {
        if (map_p == nullptr) return fail(SOLCLIENT_SUBCODE_PARAM_NULL_PTR, "null map out-pointer");
        if (!m->user_properties) return not_found("message has no user-property map");
        *map_p = to_opaque(m->user_properties.get());
        return SOLCLIENT_OK;
    });
}

}  // extern "C"
