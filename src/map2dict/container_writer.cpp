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

#include "library_calls.hpp"
#include "map2dict_internal.hpp"
#include "read_content.hpp"

namespace {

// A refused add: LibraryFailure naming the field, with the library's text.
// Whether the container lacked room the interface does not say: a level of
// ours tries again in a larger buffer (growAndRetry), whatever the reason.
void checkAdd(solClient_returnCode_t rc, const ReadField& field) {
    throwOnFailure(rc, [&] { return "could not add field " + field.describe(); });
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
        const solClient_returnCode_t rc = handle.open([&](solClient_opaqueContainer_pt* opened) {
            return isMap ? solClient_container_createMap(opened, scratch.bytes.get(), size)
                         : solClient_container_createStream(opened, scratch.bytes.get(), size);
        });
        throwOnFailure(rc, [&] { return "could not create a container for field " + level.describe(); });
    }
    ~ScratchContainer() {
        handle.reset();  // before its memory goes back
        if (scratch.bytes) {
            // The library writes no further than the size it was given.
            scratchPool.give(std::move(scratch), size);
        }
    }
    ScratchContainer(ScratchContainer&& other) noexcept
        : scratch(std::move(other.scratch)), size(other.size), handle(std::move(other.handle)) {}
    ScratchContainer& operator=(ScratchContainer&&) = delete;
    ScratchContainer(const ScratchContainer&) = delete;
    ScratchContainer& operator=(const ScratchContainer&) = delete;

    solClient_opaqueContainer_pt get() const { return handle.get(); }

private:
    Scratch scratch;
    std::size_t size;
    ContainerHandle handle;
};

// Writes read levels into containers, each level once (again, in a larger
// buffer, only when the library refuses it), without recursion. A nested field's
// levels are built innermost first, each in a scratch container sized from
// what was read, and a level is given up as soon as the level around it
// holds a copy: scratch memory grows with the value's encoded size, not with
// its depth. Makes no Python calls.
class Writer {
public:
    explicit Writer(const ReadContent& content) : content(content) {}

    void writeTop(solClient_opaqueContainer_pt c) {
        const ReadLevel& top = content.top();
        for (std::size_t i = top.first; i < top.first + top.count; ++i) {
            const ReadField& field = content.fields[i];
            if (isNested(field)) {
                build(field.level);
                checkAdd(solClient_container_addContainer(c, built.back().get(), field.name), field);
                built.pop_back();
            } else {
                addScalar(c, field);
            }
        }
    }

private:
    static bool isNested(const ReadField& field) {
        return field.kind == FieldKind::Map || field.kind == FieldKind::Stream;
    }

    static void addScalar(solClient_opaqueContainer_pt c, const ReadField& field) {
        solClient_returnCode_t rc = SOLCLIENT_OK;
        switch (field.kind) {
            case FieldKind::String: rc = solClient_container_addString(c, field.text, field.name); break;
            case FieldKind::Boolean: rc = solClient_container_addBoolean(c, field.boolean ? 1 : 0, field.name); break;
            case FieldKind::Int64: rc = solClient_container_addInt64(c, field.int64, field.name); break;
            case FieldKind::Double: rc = solClient_container_addDouble(c, field.real, field.name); break;
            case FieldKind::Map:
            case FieldKind::Stream: break;
        }
        checkAdd(rc, field);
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

    // A level refused at every size is final: LibraryFailure becomes
    // ContainerRefused, so that the levels around it do not try it again.
    void buildLevel(const ReadLevel& level) {
        const auto fields = content.fields.begin() + static_cast<std::ptrdiff_t>(level.first);
        const auto end = fields + static_cast<std::ptrdiff_t>(level.count);
        const std::size_t held = built.size() - static_cast<std::size_t>(std::count_if(fields, end, isNested));
        try {
            ScratchContainer container = growAndRetry(level.bound, [&](std::size_t size) {
                ScratchContainer attempt(level.isMap, size, level);
                std::size_t next = held;
                for (auto field = fields; field != end; ++field) {
                    if (isNested(*field)) {
                        checkAdd(solClient_container_addContainer(attempt.get(), built[next++].get(), field->name),
                                 *field);
                    } else {
                        addScalar(attempt.get(), *field);
                    }
                }
                return attempt;
            });
            while (built.size() > held) {
                built.pop_back();
            }
            built.push_back(std::move(container));
        } catch (const LibraryFailure& failure) {
            throw ContainerRefused(failure.what());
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
    growAndRetry(std::max(entries.mapSize(), firstSize), [&](std::size_t size) {
        map.reset();  // a refused create leaves no map of an earlier attempt
        map = std::make_unique<ContainerBuffer>(true, size, "could not create a map");
        entries.addTo(map->get());
    });
}

// Zero-filled by calloc: a buffer grown for a retry costs only the pages the
// library writes.
ContainerBuffer::ContainerBuffer(bool isMap, std::size_t size, const std::string& failure)
    : buffer(static_cast<char*>(std::calloc(size, 1)), std::free), bytes(size) {
    if (!buffer) {
        throw std::bad_alloc();
    }
    const solClient_returnCode_t rc = handle.open([&](solClient_opaqueContainer_pt* opened) {
        return isMap ? solClient_container_createMap(opened, buffer.get(), size)
                     : solClient_container_createStream(opened, buffer.get(), size);
    });
    throwOnFailure(rc, [&] { return failure; });
}
