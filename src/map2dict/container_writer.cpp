// container_writer.cpp: what was read from Python written into containers,
// the scratch memory of nested levels, and containers in buffers of their own.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "map2dict_internal.hpp"
#include "read_content.hpp"

namespace {

constexpr std::size_t streamBufferSize = 65536;
constexpr std::size_t mapBufferSize = 8192;

// Thrown when an add into a scratch container lacks room: the level that owns
// that container writes itself again in a larger buffer.
struct NoRoom {};

// The container that fields go into, and whether it is the caller's own
// (then lack of room is the caller's to mend) or a scratch level of ours.
struct Target {
    solClient_opaqueContainer_pt container;
    bool callersOwn;
};

// Turns a refused add into the matching exception.
void checkAdd(solClient_returnCode_t rc, const Target& target, const ReadField& field) {
    if (rc == SOLCLIENT_OK) {
        return;
    }
    const solClient_errorInfo_pt info = solClient_getLastErrorInfo();
    const std::string text = info != nullptr ? info->errorStr : "unknown error";
    if (info != nullptr && info->subCode == SOLCLIENT_SUBCODE_INSUFFICIENT_SPACE) {
        if (target.callersOwn) {
            throw ContainerFullError("no room to add field " + field.describe() + ": " + text);
        }
        throw NoRoom{};
    }
    throw std::runtime_error("could not add field " + field.describe() + ": " + text);
}

struct FreeBytes {
    void operator()(char* p) const noexcept { std::free(p); }
};
using ZeroedBytes = std::unique_ptr<char, FreeBytes>;

ZeroedBytes zeroedBytes(std::size_t size) {
    auto* p = static_cast<char*>(std::calloc(size, 1));
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return ZeroedBytes(p);
}

// Zero-filled scratch buffers for nested levels, one per nesting depth, kept
// for the thread's next conversions. A level that is done zeroes again only
// the bytes it may have written.
class ScratchPool {
public:
    static constexpr std::size_t pooledSize = streamBufferSize;

    char* take(std::size_t depth) {
        while (slots.size() <= depth) {
            slots.emplace_back();
        }
        if (!slots[depth]) {
            slots[depth] = zeroedBytes(pooledSize);
        }
        return slots[depth].get();
    }

    std::size_t pooledBytes() const {
        return pooledSize * static_cast<std::size_t>(std::count_if(slots.begin(), slots.end(),
                                                                   [](const ZeroedBytes& s) { return s != nullptr; }));
    }

private:
    std::vector<ZeroedBytes> slots;
};

thread_local ScratchPool scratchPool;

// A nested container in a zero-filled buffer of at least size bytes: the
// pooled one of its depth when that is large enough, else one of its own.
// Closes the handle, then zeroes the pooled buffer again, on every exit.
class ScratchContainer {
public:
    ScratchContainer(std::size_t depth, bool isMap, std::size_t size, const ReadField& field)
        : size(size), dirty(size) {
        if (size <= ScratchPool::pooledSize) {
            bytes = scratchPool.take(depth);
            pooled = true;
        } else {
            own = zeroedBytes(size);
            bytes = own.get();
        }
        const solClient_returnCode_t rc = isMap ? solClient_container_createMap(&handle, bytes, size)
                                                : solClient_container_createStream(&handle, bytes, size);
        if (rc != SOLCLIENT_OK) {
            handle = nullptr;
            const solClient_errorInfo_pt info = solClient_getLastErrorInfo();
            throw std::runtime_error("could not create a container for field " + field.describe() + ": " +
                                     (info != nullptr ? info->errorStr : "unknown error"));
        }
    }
    ~ScratchContainer() {
        if (handle != nullptr) {
            solClient_container_closeMapStream(&handle);
        }
        if (pooled) {
            std::memset(bytes, 0, dirty);
        }
    }
    ScratchContainer(const ScratchContainer&) = delete;
    ScratchContainer& operator=(const ScratchContainer&) = delete;

    solClient_opaqueContainer_pt get() const { return handle; }
    // The library wrote no further than `bytes` (its encoding, bounded by
    // what was read): only those are zeroed again.
    void wroteAtMost(std::uint64_t written) { dirty = static_cast<std::size_t>(std::min<std::uint64_t>(written, size)); }

private:
    std::size_t size;
    std::size_t dirty;  // bytes to zero again
    bool pooled = false;
    ZeroedBytes own;
    char* bytes = nullptr;
    solClient_opaqueContainer_pt handle = nullptr;
};

// Writes read levels into containers, each level once (again only when the
// library refuses it for lack of room). Makes no Python calls.
class Writer {
public:
    explicit Writer(const ReadContent& content) : content(content) {}

    void writeFields(const Target& target, const ReadLevel& level, std::size_t depth) const {
        for (std::size_t i = level.first; i < level.first + level.count; ++i) {
            writeField(target, content.fields[i], depth);
        }
    }

private:
    void writeField(const Target& target, const ReadField& field, std::size_t depth) const {
        solClient_opaqueContainer_pt c = target.container;
        solClient_returnCode_t rc = SOLCLIENT_OK;
        switch (field.kind) {
            case FieldKind::String: rc = solClient_container_addString(c, field.text, field.name); break;
            case FieldKind::Boolean: rc = solClient_container_addBoolean(c, field.boolean ? 1 : 0, field.name); break;
            case FieldKind::Int64: rc = solClient_container_addInt64(c, field.int64, field.name); break;
            case FieldKind::Double: rc = solClient_container_addDouble(c, field.real, field.name); break;
            case FieldKind::Map:
            case FieldKind::Stream: writeNested(target, field, depth + 1); return;
        }
        checkAdd(rc, target, field);
    }

    // Builds a nested level in a scratch container and adds it to the target.
    // The depth of this recursion was bounded while reading, with larger frames.
    void writeNested(const Target& target, const ReadField& field, std::size_t depth) const {
        const ReadLevel& level = content.levels[field.level];
        const std::uint64_t least = level.isMap ? mapBufferSize : streamBufferSize;
        std::uint64_t size = std::min(std::max(least, level.bound), maxContainerBytes);
        for (;;) {
            ScratchContainer nested(depth, level.isMap, static_cast<std::size_t>(size), field);
            try {
                writeFields(Target{nested.get(), false}, level, depth);
            } catch (const NoRoom&) {
                if (size >= maxContainerBytes) {
                    throw std::runtime_error("field " + field.describe() +
                                             " is too large for a container (more than 4294967295 bytes)");
                }
                size = std::min(size * 2, maxContainerBytes);
                continue;
            }
            nested.wroteAtMost(level.bound);
            checkAdd(solClient_container_addContainer(target.container, nested.get(), field.name), target, field);
            return;
        }
    }

    const ReadContent& content;
};

}  // namespace

void writeContent(solClient_opaqueContainer_pt c, const ReadContent& content) {
    Writer(content).writeFields(Target{c, true}, content.top(), 0);
}

std::size_t pooledScratchBytes() { return scratchPool.pooledBytes(); }

ContainerBuffer::ContainerBuffer(bool isMap, std::size_t size, const std::string& failure)
    : buffer(std::make_unique<char[]>(size)) {
    const solClient_returnCode_t rc = isMap ? solClient_container_createMap(&handle, buffer.get(), size)
                                            : solClient_container_createStream(&handle, buffer.get(), size);
    if (rc != SOLCLIENT_OK) {
        const solClient_errorInfo_pt info = solClient_getLastErrorInfo();
        throw std::runtime_error(failure + ": " + (info != nullptr ? info->errorStr : "unknown error"));
    }
}

ContainerBuffer::~ContainerBuffer() {
    if (handle != nullptr) {
        solClient_container_closeMapStream(&handle);
    }
}
