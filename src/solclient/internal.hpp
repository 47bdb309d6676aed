// internal.hpp: the objects behind message and container handles, and the
// last-error helpers shared by the library's sources.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "detail/codec.hpp"
#include "solclient.h"
#include "strict.hpp"

namespace solclient {

// ---- last error (error.cpp) ----

// Records a failure for the calling thread and returns SOLCLIENT_FAIL.
solClient_returnCode_t fail(solClient_subCode_t sub, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Records a missing item for the calling thread and returns SOLCLIENT_NOT_FOUND.
solClient_returnCode_t not_found(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Consumes the calling thread's "fail next allocation" flag, which tests set
// (testing.cpp): true when the allocation about to happen must fail (the
// error is then already recorded). A library built without the test hooks
// never fails one this way, and the checks compile away.
#ifdef SOLCLIENT_TEST_HOOKS
bool simulated_alloc_failure(const char* what);
#else
constexpr bool simulated_alloc_failure(const char* /*what*/) { return false; }
#endif

// Empties the calling thread's error record (a strict setting does it on
// every success).
void clear_last_error() noexcept;
// Whether the call about to run is the one a test asked to fail
// (solClientTest_failCall; the error is then already recorded).
#ifdef SOLCLIENT_TEST_HOOKS
// Calls of this thread until the one that fails; 0 when none is armed. Read
// by every call, so in static TLS and inline: one load when none is armed.
extern thread_local uint32_t t_calls_to_failure __attribute__((tls_model("initial-exec")));
bool injected_failure_now() noexcept;
inline bool injected_failure() noexcept {
    if (t_calls_to_failure == 0) [[likely]]
        return false;
    return injected_failure_now();
}
#else
constexpr bool injected_failure() noexcept { return false; }
#endif

// Runs an API body, turning escaping exceptions into a recorded failure, and
// gives the caller the body's code as the build reports it (strict.hpp).
template <class F>
solClient_returnCode_t guarded(F&& body) noexcept {
    if (injected_failure()) return strict::publicCode(SOLCLIENT_FAIL);
    solClient_returnCode_t rc = SOLCLIENT_FAIL;
    try {
        rc = body();
    } catch (const std::bad_alloc&) {
        rc = fail(SOLCLIENT_SUBCODE_OUT_OF_MEMORY, "out of memory");
    } catch (...) {
        rc = fail(SOLCLIENT_SUBCODE_DATA_ERROR, "internal error");
    }
    if (rc == SOLCLIENT_OK && strict::reporting().clearErrorsOnSuccess) clear_last_error();
    return strict::publicCode(rc);
}

// ---- handles ----

inline constexpr uint32_t kMessageMagic = 0x4D534731u;    // "MSG1"
inline constexpr uint32_t kContainerMagic = 0x434E5431u;  // "CNT1"
inline constexpr uint32_t kDeadMagic = 0xDEADDEADu;

// First (and only) base of every handle object: opaque handles point at it.
struct Handle {
    explicit Handle(uint32_t m) : magic(m) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    // Poisons the magic so a stale handle is more likely to be refused.
    ~Handle() { *static_cast<volatile uint32_t*>(&magic) = kDeadMagic; }
    // The strict build never reuses a handle's memory (strict.hpp).
    static void* operator new(std::size_t size) { return ::operator new(size); }
    static void operator delete(void* memory, std::size_t size) noexcept { strict::retireHandle(memory, size); }
    uint32_t magic;
};

struct Message;

// Field offsets by name, looked up with a string_view (no copy of the name).
struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};
using NameIndex = std::unordered_map<std::string, uint32_t, NameHash, std::equal_to<>>;

// Where a container's bytes live.
enum class Store : uint8_t {
    Caller,    // the caller's buffer, written in place, bounded by its size
    Growable,  // a message's user-property map, grows on demand
    View,      // read-only bytes owned elsewhere (an attachment or a parent)
};

struct Container : Handle {
    Container() : Handle(kContainerMagic) {}

    int32_t kind = SOLCLIENT_MAP;  // SOLCLIENT_MAP or SOLCLIENT_STREAM
    Store store = Store::View;
    uint32_t level = 0;             // nesting level below the top-level container read
    Message* owner = nullptr;       // set for a message's user-property map: never freed by closeMapStream
    Container* parent = nullptr;    // set for nested views handed out by getNextField
    uint32_t key = 0;               // offset of this view in its parent (its key there)

    // Store::Caller
    uint8_t* cbuf = nullptr;
    uint32_t ccap = 0;
    uint32_t cused = 0;
    // Store::Growable: replaced by a larger vector when full, so views of the
    // old one stay readable.
    std::shared_ptr<std::vector<uint8_t>> grow;
    // Store::Growable: the offset of the field getStringPtr answers for each
    // name, kept by every add, so that an add or a lookup by name takes
    // constant time however many names the map holds.
    NameIndex names;
    // The entry of names that getStringPtr found last (nodes keep their
    // place when the index grows): the content type every body write looks
    // up again is found without hashing. Cleared when an entry is erased.
    NameIndex::value_type* last_found = nullptr;
    // Store::View
    std::shared_ptr<const void> keep;  // keeps the viewed bytes alive (null when they outlive the view)
    const uint8_t* vdata = nullptr;
    uint32_t vsize = 0;

    // Store::Caller: container levels inside, kept as containers are added,
    // so that copying this one needs no walk of its bytes (check_for_copy).
    uint32_t depth = 0;

    uint32_t read_pos = codec::kHeaderSize;
    // A walk in reverse (strict.hpp): the offsets of the fields still to
    // deliver, the next one last; read_pos is kWalkingReversed meanwhile.
    std::vector<uint32_t> reversed_walk;
    static constexpr uint32_t kWalkingReversed = 0;
    // Nested views handed out by getNextField, ordered by offset (a walk
    // meets them in that order, so each new one goes at the end); freed with
    // this container.
    std::vector<std::unique_ptr<Container>> children;

    codec::Bytes bytes() const {
        switch (store) {
            case Store::Caller: return {cbuf, cused};
            case Store::Growable: return {grow->data(), static_cast<uint32_t>(grow->size())};
            case Store::View: break;
        }
        return {vdata, vsize};
    }
    bool is_map() const { return kind == SOLCLIENT_MAP; }
    // Where the nested view at this offset is, or would go, in children.
    auto child_at(uint32_t offset) {
        return std::lower_bound(children.begin(), children.end(), offset,
                                [](const std::unique_ptr<Container>& c, uint32_t k) { return c->key < k; });
    }
};

struct Destination {
    solClient_destinationType type = SOLCLIENT_TOPIC_DESTINATION;
    std::string name;
};

// An optional header kept on the heap: 8 bytes in every message, allocated
// once the header is first set and reused when it is set again (most
// messages never carry most headers).
template <typename T>
class Boxed {
public:
    explicit operator bool() const { return value != nullptr; }
    const T& operator*() const { return *value; }
    const T* operator->() const { return value.get(); }
    void reset() { value.reset(); }
    // Moves the value into a new box (strict::kMoveStorageOnChange).
    void relocate() {
        if (value) value = std::make_unique<T>(*value);
    }
    Boxed& operator=(T&& next) {
        if (value) {
            *value = std::move(next);
        } else {
            value = std::make_unique<T>(std::move(next));
        }
        return *this;
    }

private:
    std::unique_ptr<T> value;
};

enum class AttachmentKind : uint8_t { None, Raw, Map, Stream };

// Members ordered by size, so that a message takes one 80-byte heap block.
struct Message : Handle {
    Message() : Handle(kMessageMagic) {}

    AttachmentKind attachment_kind = AttachmentKind::None;
    bool eliding = false;
    bool reply = false;
    bool deliver_to_one = false;
    uint32_t delivery_mode = SOLCLIENT_DELIVERY_MODE_DIRECT;
    uint32_t cos = 0;

    Boxed<Destination> destination;
    Boxed<Destination> reply_to;
    Boxed<std::string> correlation_id;
    Boxed<std::string> http_content_type;

    // Shared with map handles opened on it, which outlive a replacement;
    // while no handle shares it, the next set may reuse its storage.
    std::shared_ptr<std::vector<uint8_t>> attachment;

    std::unique_ptr<Container> user_properties;
};
static_assert(sizeof(Message) <= 72, "a message fits a heap block of 80 bytes");

// Destination types the library stores: -1 (none) to 3. The enum is a full
// 32-bit integer, so a caller may pass any other value.
inline bool valid_dest_type(solClient_destinationType t) {
    return t >= SOLCLIENT_NULL_DESTINATION && t <= SOLCLIENT_QUEUE_TEMP_DESTINATION;
}

inline void* to_opaque(Handle* h) { return static_cast<void*>(h); }

// The message behind a handle, or null with the error recorded.
Message* as_message(void* handle);
// A message operation: body(m) run under guarded on the message behind
// handle msg_p; a handle that is no live message fails as as_message records.
template <class F>
solClient_returnCode_t on_message(void* msg_p, F&& body) noexcept {
    return guarded([&]() -> solClient_returnCode_t {
        Message* m = as_message(msg_p);
        if (m == nullptr) return SOLCLIENT_FAIL;
        return body(m);
    });
}
// Records why handle is not a container handle and returns null.
Container* not_a_container(void* handle, const char* role);
// The container behind a handle, or null with the error recorded. Inline:
// every add and every field read starts with it.
inline Container* as_container(void* handle, const char* role = "container") {
    auto* h = static_cast<Handle*>(handle);
    if (h != nullptr && h->magic == kContainerMagic) [[likely]]
        return static_cast<Container*>(h);
    return not_a_container(handle, role);
}

// Whether c's encoding may be copied into a container at nesting level
// `level`, with the container levels inside it in depth. A caller-buffer
// container holds only what this library's adds wrote there (the buffer is
// the library's while the container is open), so only its depth is checked;
// any other (a received body, a view of one) is validated in full.
bool check_for_copy(const Container& c, uint32_t level, uint32_t& depth, codec::Problem& why);
// Shared by the typed adds and the test entry point: checks the name against
// the container's kind and appends the field (nothing changes on failure).
solClient_returnCode_t add_field(Container& c, const char* name, codec::FieldOut f);
// Adds a container field holding a copy of child's encoding (check_for_copy).
solClient_returnCode_t add_container_field(Container& parent, Container& child, const char* name);
// Sets a header string (correlation id, HTTP content type) after checking it.
solClient_returnCode_t set_header_string(Message* m, const char* value, const char* what,
                                         Boxed<std::string> Message::*slot);
// To be called after each change to a message: the strict build then moves
// the storage that pointers handed out point into. Returns SOLCLIENT_OK.
solClient_returnCode_t changed(Message& m);
// Stores a copy of size bytes as the message attachment of the given kind;
// a null buffer is refused unless size is 0. Reuses the attachment's storage
// when no handle shares it and it fits without holding on to much more.
solClient_returnCode_t set_attachment_bytes(Message& m, AttachmentKind kind, const void* bytes, uint32_t size);

}  // namespace solclient
