// container_writer.cpp: what was read from Python written into containers,
// the scratch memory of nested levels, and containers in buffers of their own.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "map2dict_internal.hpp"
#include "read_content.hpp"

namespace {

// Thrown when an add into a scratch container lacks room: the level that owns
// that container writes itself again in a larger buffer.
struct NoRoom {};

// The container that fields go into, and whether it is the caller's own
// (then lack of room is the caller's to mend) or a scratch level of ours.
struct Target {
    solClient_opaqueContainer_pt container;
    bool callersOwn;
};

std::string lastErrorText() {
    const solClient_errorInfo_pt info = solClient_getLastErrorInfo();
    return info != nullptr ? info->errorStr : "unknown error";
}

// "<what>: <library text>" for the library's last failure: MemoryError when
// it ran out of memory, else std::runtime_error.
[[noreturn]] void libraryFailure(const std::string& what) {
    const solClient_errorInfo_pt info = solClient_getLastErrorInfo();
    if (info != nullptr && info->subCode == SOLCLIENT_SUBCODE_OUT_OF_MEMORY) {
        PyErr_SetString(PyExc_MemoryError, (what + ": " + info->errorStr).c_str());
        throw pybind11::error_already_set();
    }
    throw std::runtime_error(what + ": " + lastErrorText());
}

// Turns a refused add into the matching exception.
void checkAdd(solClient_returnCode_t rc, const Target& target, const ReadField& field) {
    if (rc == SOLCLIENT_OK) {
        return;
    }
    const solClient_errorInfo_pt info = solClient_getLastErrorInfo();
    if (info != nullptr && info->subCode == SOLCLIENT_SUBCODE_INSUFFICIENT_SPACE) {
        if (target.callersOwn) {
            throw ContainerFullError("no room to add field " + field.describe() + ": " + info->errorStr);
        }
        throw NoRoom{};
    }
    libraryFailure("could not add field " + field.describe());
}

struct FreeBytes {
    void operator()(char* p) const noexcept { std::free(p); }
};

// A zero-filled heap buffer of `capacity` bytes.
struct Scratch {
    std::unique_ptr<char, FreeBytes> bytes;
    std::size_t capacity = 0;
};

Scratch zeroedScratch(std::size_t capacity) {
    auto* p = static_cast<char*>(std::calloc(capacity, 1));
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return Scratch{std::unique_ptr<char, FreeBytes>(p), capacity};
}

// Scratch buffers up to this size come in powers of two from 256 bytes, so
// that one serves any level of its size class; larger ones are sized exactly.
constexpr std::size_t keptBytes = std::size_t{1} << 20;
constexpr unsigned smallestClass = 8;

// The power of two of the smallest class that holds size bytes.
constexpr unsigned sizeClass(std::size_t size) {
    return std::max(smallestClass, static_cast<unsigned>(std::bit_width(std::max<std::size_t>(size, 1) - 1)));
}

// Zero-filled scratch buffers for nested levels, kept for the thread's next
// levels and conversions: at most keptBytes in all, so that no value, however
// deep or large, leaves a thread holding more. Larger buffers are never kept.
class ScratchPool {
public:
    Scratch take(std::size_t size) {
        if (size > keptBytes) {
            return zeroedScratch(size);
        }
        std::vector<Scratch>& spares = kept[sizeClass(size) - smallestClass];
        if (spares.empty()) {
            return zeroedScratch(std::size_t{1} << sizeClass(size));
        }
        Scratch s = std::move(spares.back());
        spares.pop_back();
        pooled -= s.capacity;
        return s;
    }

    // Takes back a buffer whose first `dirty` bytes the library may have
    // written: zeroed again and kept if the bound allows, else freed.
    void give(Scratch s, std::size_t dirty) {
        if (s.capacity > keptBytes || pooled + s.capacity > keptBytes) {
            return;
        }
        std::memset(s.bytes.get(), 0, std::min(dirty, s.capacity));
        pooled += s.capacity;
        kept[sizeClass(s.capacity) - smallestClass].push_back(std::move(s));
    }

    std::size_t pooledBytes() const { return pooled; }

private:
    std::array<std::vector<Scratch>, sizeClass(keptBytes) - smallestClass + 1> kept;
    std::size_t pooled = 0;
};

thread_local ScratchPool scratchPool;

// A nested container in zero-filled scratch memory of `size` bytes from the
// pool. Closes the handle, then gives the memory back, on every exit.
class ScratchContainer {
public:
    ScratchContainer(bool isMap, std::size_t size, const ReadLevel& level)
        : scratch(scratchPool.take(size)), size(size) {
        const solClient_returnCode_t rc = isMap ? solClient_container_createMap(&handle, scratch.bytes.get(), size)
                                                : solClient_container_createStream(&handle, scratch.bytes.get(), size);
        if (rc != SOLCLIENT_OK) {
            handle = nullptr;
            libraryFailure("could not create a container for field " + level.describe());
        }
    }
    ~ScratchContainer() {
        if (handle != nullptr) {
            solClient_container_closeMapStream(&handle);
        }
        if (scratch.bytes) {
            // The library writes no further than the size it was given.
            scratchPool.give(std::move(scratch), size);
        }
    }
    ScratchContainer(ScratchContainer&& other) noexcept
        : scratch(std::move(other.scratch)), size(other.size), handle(std::exchange(other.handle, nullptr)) {}
    ScratchContainer& operator=(ScratchContainer&&) = delete;
    ScratchContainer(const ScratchContainer&) = delete;
    ScratchContainer& operator=(const ScratchContainer&) = delete;

    solClient_opaqueContainer_pt get() const { return handle; }

private:
    Scratch scratch;
    std::size_t size;
    solClient_opaqueContainer_pt handle = nullptr;
};

// Writes read levels into containers, each level once (again only when the
// library refuses it for lack of room), without recursion. A nested field's
// levels are built innermost first, each in a scratch container sized from
// what was read, and a level is given up as soon as the level around it
// holds a copy: scratch memory grows with the value's encoded size, not with
// its depth. Makes no Python calls.
class Writer {
public:
    explicit Writer(const ReadContent& content) : content(content) {}

    void writeTop(solClient_opaqueContainer_pt c) {
        const Target target{c, true};
        const ReadLevel& top = content.top();
        for (std::size_t i = top.first; i < top.first + top.count; ++i) {
            const ReadField& field = content.fields[i];
            if (isNested(field)) {
                build(field.level);
                checkAdd(solClient_container_addContainer(c, built.back().get(), field.name), target, field);
                built.pop_back();
            } else {
                addScalar(target, field);
            }
        }
    }

private:
    static bool isNested(const ReadField& field) {
        return field.kind == FieldKind::Map || field.kind == FieldKind::Stream;
    }

    static void addScalar(const Target& target, const ReadField& field) {
        solClient_opaqueContainer_pt c = target.container;
        solClient_returnCode_t rc = SOLCLIENT_OK;
        switch (field.kind) {
            case FieldKind::String: rc = solClient_container_addString(c, field.text, field.name); break;
            case FieldKind::Boolean: rc = solClient_container_addBoolean(c, field.boolean ? 1 : 0, field.name); break;
            case FieldKind::Int64: rc = solClient_container_addInt64(c, field.int64, field.name); break;
            case FieldKind::Double: rc = solClient_container_addDouble(c, field.real, field.name); break;
            case FieldKind::Map:
            case FieldKind::Stream: break;
        }
        checkAdd(rc, target, field);
    }

    // Builds level `root` and the levels inside it onto `built`. The levels
    // inside a level are stored right before it, each before the level that
    // holds it, so in that order every level finds the levels it holds on
    // top of `built`, in field order.
    void build(std::size_t root) {
        for (std::size_t i = content.levels[root].firstLevel; i <= root; ++i) {
            buildLevel(content.levels[i]);
        }
    }

    void buildLevel(const ReadLevel& level) {
        const auto fields = content.fields.begin() + static_cast<std::ptrdiff_t>(level.first);
        const auto end = fields + static_cast<std::ptrdiff_t>(level.count);
        const std::size_t held = built.size() - static_cast<std::size_t>(std::count_if(fields, end, isNested));
        std::uint64_t size = std::min(level.bound, maxContainerBytes);
        for (;;) {
            ScratchContainer container(level.isMap, static_cast<std::size_t>(size), level);
            const Target target{container.get(), false};
            try {
                std::size_t next = held;
                for (auto field = fields; field != end; ++field) {
                    if (isNested(*field)) {
                        checkAdd(solClient_container_addContainer(target.container, built[next++].get(), field->name),
                                 target, *field);
                    } else {
                        addScalar(target, *field);
                    }
                }
            } catch (const NoRoom&) {
                if (size >= maxContainerBytes) {
                    throw std::runtime_error("field " + level.describe() +
                                             " is too large for a container (more than 4294967295 bytes)");
                }
                size = std::min(size * 2, maxContainerBytes);
                continue;
            }
            while (built.size() > held) {
                built.pop_back();
            }
            built.push_back(std::move(container));
            return;
        }
    }

    const ReadContent& content;
    std::vector<ScratchContainer> built;  // levels built and not yet added, innermost last
};

}  // namespace

void writeContent(solClient_opaqueContainer_pt c, const ReadContent& content) { Writer(content).writeTop(c); }

std::size_t pooledScratchBytes() { return scratchPool.pooledBytes(); }

void entriesToMap(const DictEntries& entries, std::unique_ptr<ContainerBuffer>& map) {
    constexpr std::size_t firstSize = 1024;
    for (std::size_t size = std::max(entries.mapSize(), firstSize);; size *= 2) {
        map = std::make_unique<ContainerBuffer>(true, size, "could not create a map");
        try {
            entries.addTo(map->get());
            return;
        } catch (const ContainerFullError&) {
        }
    }
}

ContainerBuffer::ContainerBuffer(bool isMap, std::size_t size, const std::string& failure)
    : buffer(std::make_unique<char[]>(size)) {
    const solClient_returnCode_t rc = isMap ? solClient_container_createMap(&handle, buffer.get(), size)
                                            : solClient_container_createStream(&handle, buffer.get(), size);
    if (rc != SOLCLIENT_OK) {
        libraryFailure(failure);
    }
}

ContainerBuffer::~ContainerBuffer() {
    if (handle != nullptr) {
        solClient_container_closeMapStream(&handle);
    }
}
