// container.cpp: maps and streams: creation, adds, reads, closing.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>

#include "internal.hpp"

namespace solclient {
namespace {

const char* kind_name(int32_t kind) { return kind == SOLCLIENT_MAP ? "map" : "stream"; }

// Makes an empty container inside the caller's buffer. Both allocation steps and all the checks
// come before the first write to buf, and the handle is stored last, so a failed create leaves buf
// and *out as they were.
solClient_returnCode_t create(solClient_opaqueContainer_pt* out, char* buf, size_t size, int32_t kind) {
    if (out == nullptr) return fail(SOLCLIENT_SUBCODE_PARAM_NULL_PTR, "null container out-pointer");
    if (buf == nullptr) return fail(SOLCLIENT_SUBCODE_PARAM_NULL_PTR, "null buffer for the %s", kind_name(kind));
    // The library keeps the start of the buffer for itself (none in the ordinary build).
    const size_t kept = strict::kCallerBufferShare + strict::reporting().containerOverhead;
    // The smallest buffer holds the kept bytes plus one header. With nothing kept, 5 bytes make a
    // valid empty container, though each later add to it fails for lack of room.
    if (size < kept + codec::kHeaderSize)
        return fail(SOLCLIENT_SUBCODE_INSUFFICIENT_SPACE,
                    "insufficient space: a %s needs %zu bytes, buffer has %zu", kind_name(kind),
                    kept + codec::kHeaderSize, size);
    if (simulated_alloc_failure("a container")) return SOLCLIENT_FAIL;
    auto c = std::make_unique<Container>();
    c->kind = kind;
    c->store = Store::Caller;
    std::memset(buf, strict::kKeptBytePattern, kept);
    c->cbuf = reinterpret_cast<uint8_t*>(buf + kept);
    // Offsets and totals are 32-bit in the encoding, so the capacity of a larger buffer is cut to
    // what a u32 can count; the bytes beyond that stay unused.
    c->ccap = static_cast<uint32_t>(std::min<size_t>(size - kept, std::numeric_limits<uint32_t>::max()));
    // An empty container already uses its header. cused counts from cbuf, header included, so it
    // is both the offset of the next field and the total that the header records.
    c->cused = codec::kHeaderSize;
    codec::write_header(c->cbuf, kind, c->cused);
    *out = to_opaque(c.release());
    return SOLCLIENT_OK;
}

// Appends a field of need bytes to a growable container: a full vector is
// replaced by a larger copy, so that views of the old bytes (and f.data,
// which may point into them) stay valid.
solClient_returnCode_t append_growable(Container& c, const codec::FieldOut& f, uint64_t need) {
    const size_t used = c.grow->size();
    // Subtracting used from the limit, rather than adding need to used, keeps the test free of
    // overflow. need is 64-bit because a field's length alone can come close to the u32 limit
    // before its name and length bytes are counted.
    if (need > std::numeric_limits<uint32_t>::max() - used)
        return fail(SOLCLIENT_SUBCODE_INSUFFICIENT_SPACE,
                    "insufficient space: field needs %" PRIu64 " bytes, a container holds at most 4 GiB", need);
    const size_t total = used + static_cast<size_t>(need);
    if (total > c.grow->capacity()) {
        auto next = std::make_shared<std::vector<uint8_t>>();
        // Doubling the capacity keeps repeated adds from copying everything each time. With
        // capacity 128, used 100 and need 60, total is 160 and 256 bytes are reserved; a field
        // larger than the doubled size gets exactly total.
        next->reserve(std::max<size_t>(total, std::min<size_t>(c.grow->capacity() * 2, std::numeric_limits<uint32_t>::max())));
        next->assign(c.grow->begin(), c.grow->end());
        next->resize(total);
        // The field is written before c.grow is replaced: f.data may point into the old vector,
        // which can be freed by that assignment if no view holds it.
        codec::write_field(next->data() + used, f);
        codec::write_header(next->data(), c.kind, static_cast<uint32_t>(total));
        c.grow = std::move(next);
        return SOLCLIENT_OK;
    }
    c.grow->resize(total);  // within capacity: no reallocation
    codec::write_field(c.grow->data() + used, f);
    codec::write_header(c.grow->data(), c.kind, static_cast<uint32_t>(total));
    return SOLCLIENT_OK;
}

// Appends an encoded field to a writable container; nothing changes on
// failure. A caller's buffer takes it in one size, one bounds check and one
// write, inline in each typed add.
[[gnu::always_inline]] inline solClient_returnCode_t append(Container& c, const codec::FieldOut& f) {
    const uint64_t need = codec::encoded_size(f);
    if (c.store != Store::Caller) return append_growable(c, f, need);
    // cused never passes ccap, since create checks room for the header and each add checks here,
    // so the subtraction cannot wrap. A field that needs exactly left bytes still fits.
    const uint32_t left = c.ccap - c.cused;
    if (need > left)
        return fail(SOLCLIENT_SUBCODE_INSUFFICIENT_SPACE,
                    "insufficient space: field needs %" PRIu64 " bytes, %" PRIu32 " left", need, left);
    // The field goes in before the header is updated. A container added to itself relies on this:
    // the copy is taken from the bytes in front of the write position and must carry the old
    // total, which is the size of the nested part.
    codec::write_field(c.cbuf + c.cused, f);
    c.cused += static_cast<uint32_t>(need);
    codec::write_header(c.cbuf, c.kind, c.cused);
    return SOLCLIENT_OK;
}

// Replaces the field of old_size bytes at pos of a growable map with f, in a
// new vector: views of the old bytes (and f.data, which may point into them)
// stay valid.
solClient_returnCode_t replace_field(Container& c, uint32_t pos, uint32_t old_size, const codec::FieldOut& f) {
    const uint64_t need = codec::encoded_size(f);
    const size_t used = c.grow->size();
    // The old field's bytes are given back before the limit is applied, so a replacement of equal
    // or smaller size fits even in a map that is at the limit.
    if (need > std::numeric_limits<uint32_t>::max() - (used - old_size))
        return fail(SOLCLIENT_SUBCODE_INSUFFICIENT_SPACE,
                    "insufficient space: field needs %" PRIu64 " bytes, a container holds at most 4 GiB", need);
    const size_t total = used - old_size + static_cast<size_t>(need);
    auto next = std::make_shared<std::vector<uint8_t>>(total);
    const uint8_t* old = c.grow->data();
    // The new vector is built from three parts: the bytes before the field, the new field, and the
    // bytes after the old one. With used 50, pos 5, old_size 10 and need 14, that is 5 bytes, then
    // 14 at offset 5, then 35 copied from offset 15 to 19, 54 in total.
    std::memcpy(next->data(), old, pos);
    codec::write_field(next->data() + pos, f);
    std::memcpy(next->data() + pos + need, old + pos + old_size, used - pos - old_size);
    // The first copy brought over the old header, so its total has to be rewritten whenever the
    // size changed.
    codec::write_header(next->data(), c.kind, static_cast<uint32_t>(total));
    c.grow = std::move(next);
    return SOLCLIENT_OK;
}

// Shifts the indexed offsets past pos by delta after the field there changed size.
void shift_names(Container& c, uint32_t pos, int64_t delta) {
    if (delta == 0) return;
    for (auto& entry : c.names) {
        // The field at pos keeps its own offset; just those behind it move. If a field at 5 grows
        // from 10 to 14 bytes, delta is 4 and an entry at 15 becomes 19. delta is signed, so a
        // shorter value moves them back.
        if (entry.second > pos) entry.second = static_cast<uint32_t>(entry.second + delta);
    }
}

// Appends f under a name the index does not hold yet, indexing it at the
// field's offset; the index entry is made first and taken back on failure.
solClient_returnCode_t append_new_name(Container& c, const codec::FieldOut& f, std::string_view name) {
    // The offset is the size before the append, which is where the new field will start. Making
    // the entry first means that an allocation failure in the index happens while the encoded
    // bytes are still unchanged.
    const auto entry = c.names.emplace(std::string(name), static_cast<uint32_t>(c.grow->size())).first;
    solClient_returnCode_t rc = SOLCLIENT_FAIL;
    try {
        rc = append(c, f);
    } catch (...) {
        // last_found is a raw pointer to an index entry, so it is cleared before an entry is
        // erased and cannot be left pointing at a freed one.
        c.last_found = nullptr;
        c.names.erase(entry);
        throw;
    }
    if (rc != SOLCLIENT_OK) {
        c.last_found = nullptr;
        c.names.erase(entry);
    }
    return rc;
}

// A growable map (the user-property map) keeps one field per name: an add
// under a name it holds replaces that field where it stands, and an add of
// the very value it holds changes nothing. The name index finds the field.
solClient_returnCode_t put_named(Container& c, const codec::FieldOut& f) {
    const std::string_view name(f.name, f.name_len);
    const auto known = c.names.find(name);
    if (known == c.names.end()) return append_new_name(c, f, name);
    const uint32_t pos = known->second;
    codec::Field old;
    codec::Problem why;
    // The stored field is decoded for two reasons: its value is compared with the new one, and its
    // encoded size tells replace_field how many bytes to cut out.
    if (codec::read_field(c.bytes(), pos, true, old, why) != codec::Status::Ok)
        return fail(why.sub, "user-property map: %s", why.text);
    // One test serves all types, because scalars leave length at 0 and strings leave bits at 0.
    // Values are compared by their bits, so a double of -0.0 replaces 0.0, and an int64 of 1
    // replaces a boolean of 1.
    const bool same = old.type == f.type && old.bits == f.bits && old.length == f.length &&
                      (f.length == 0 || std::memcmp(old.data, f.data, f.length) == 0);
    if (same) return SOLCLIENT_OK;
    const uint32_t old_size = old.size;
    const solClient_returnCode_t rc = replace_field(c, pos, old_size, f);
    // The index is corrected once the new bytes are in place. After a failed replacement the old
    // bytes still stand, and their offsets must stay too.
    if (rc == SOLCLIENT_OK) shift_names(c, pos, static_cast<int64_t>(codec::encoded_size(f)) - old_size);
    return rc;
}

// A growable map whose adds append a second field under a name it holds
// (strict.hpp): the index follows the field getStringPtr answers.
solClient_returnCode_t append_named(Container& c, const codec::FieldOut& f) {
    const std::string_view name(f.name, f.name_len);
    const auto known = c.names.find(name);
    if (known == c.names.end()) return append_new_name(c, f, name);
    const uint32_t pos = static_cast<uint32_t>(c.grow->size());
    const solClient_returnCode_t rc = append(c, f);
    // pos was taken before the append and so is the new field's start. When the first duplicate is
    // the one to be read, the entry keeps its old offset. last_found needs no reset, as it points
    // to the entry and sees the changed offset.
    if (rc == SOLCLIENT_OK && strict::duplicateRead() == strict::Duplicate::Last) known->second = pos;
    return rc;
}

solClient_returnCode_t read_only(const Container& c) {
    return fail(SOLCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, "%s is read-only (opened from received data)",
                kind_name(c.kind));
}

// The nested container at offset key of c (made on first use, then reused).
Container* child_view(Container& c, const codec::Field& f, uint32_t key) {
    // The key is the offset of the nested bytes from the start of c's encoding, so two nested
    // fields of one container never share a key. Reading the same field again after a rewind gives
    // the same handle, set back to its first field.
    const auto at = c.child_at(key);
    if (at != c.children.end() && (*at)->key == key) {
        (*at)->read_pos = codec::kHeaderSize;
        return at->get();
    }
    if (simulated_alloc_failure("a nested container")) return nullptr;
    auto v = std::make_unique<Container>();
    v->kind = f.type;
    v->store = Store::View;
    v->level = c.level + 1;
    v->parent = &c;
    v->key = key;
    // A view dies with its parent, whose bytes outlive it, but for a growable
    // map's: an add there moves them and leaves the old ones to the views.
    if (c.store == Store::Growable) v->keep = c.grow;
    // The view copies nothing: it reads the nested encoding where it lies in the parent's bytes,
    // and add refuses to write to it.
    v->vdata = f.data;
    v->vsize = f.length;
    return c.children.insert(at, std::move(v))->get();
}

// Starts a walk of c's fields, from read_pos on, in reverse (strict.hpp):
// their offsets in the order added, taken from the back.
bool reverse_walk(Container& c, codec::Problem& why) {
    const codec::Bytes b = c.bytes();
    c.reversed_walk.clear();
    // Fields have varying sizes, so their starts can only be found by going forward. Fields at 5,
    // 12 and 20 are stored in that order and then delivered as 20, 12, 5.
    for (uint32_t pos = c.read_pos;;) {
        codec::Field f;
        const codec::Status s = codec::read_field(b, pos, c.is_map(), f, why);
        if (s == codec::Status::End) break;
        if (s == codec::Status::Bad) return false;
        c.reversed_walk.push_back(pos);
        pos += f.size;
    }
    // The marker is set only after the whole walk succeeded. If a bad field stops it, read_pos is
    // unchanged and the next call begins the walk again.
    c.read_pos = Container::kWalkingReversed;
    return true;
}

// Builds a field record as getNextField delivers it.
void fill_record(solClient_field_t& r, const codec::Field& f) {
    // Clearing the whole record gives unused union bytes, and the length of scalar fields, a fixed
    // value of zero.
    std::memset(&r, 0, sizeof r);
    r.type = f.type;
    switch (f.type) {
        case SOLCLIENT_BOOL: r.value.boolean = static_cast<solClient_bool_t>(f.bits); break;
        case SOLCLIENT_UINT8: r.value.uint8 = static_cast<uint8_t>(f.bits); break;
        // Signed values are held zero-extended in bits, so they are narrowed to their own width
        // first and then made signed: bits of 0xFF come out as -1, not 255. The 16-bit and 32-bit
        // cases work alike.
        case SOLCLIENT_INT8: r.value.int8 = static_cast<int8_t>(static_cast<uint8_t>(f.bits)); break;
        case SOLCLIENT_UINT16: r.value.uint16 = static_cast<uint16_t>(f.bits); break;
        case SOLCLIENT_INT16: r.value.int16 = static_cast<int16_t>(static_cast<uint16_t>(f.bits)); break;
        case SOLCLIENT_UINT32: r.value.uint32 = static_cast<uint32_t>(f.bits); break;
        case SOLCLIENT_INT32: r.value.int32 = static_cast<int32_t>(static_cast<uint32_t>(f.bits)); break;
        case SOLCLIENT_UINT64: r.value.uint64 = f.bits; break;
        case SOLCLIENT_INT64: r.value.int64 = static_cast<int64_t>(f.bits); break;
        case SOLCLIENT_WCHAR: r.value.uint32 = static_cast<uint16_t>(f.bits); break;  // zero-extended
        case SOLCLIENT_FLOAT: r.value.float32 = std::bit_cast<float>(static_cast<uint32_t>(f.bits)); break;
        case SOLCLIENT_DOUBLE: r.value.float64 = std::bit_cast<double>(f.bits); break;
        case SOLCLIENT_STRING:
            r.value.string = reinterpret_cast<const char*>(f.data);
            // The length of a string counts its NUL, as does that of a destination name, so "abc"
            // is reported as 4. A byte array has no such extra byte.
            r.length = f.length;
            break;
        case SOLCLIENT_BYTEARRAY:
            r.value.bytearray = f.data;  // non-null even when empty
            r.length = f.length;
            break;
        case SOLCLIENT_DESTINATION:
            r.value.dest.destType = static_cast<solClient_destinationType>(static_cast<int8_t>(f.bits));
            r.value.dest.dest = reinterpret_cast<const char*>(f.data);
            r.length = f.length;
            break;
        default: break;  // containers are set by the caller; null has no value
    }
}

// add_field, inline in each typed add.
[[gnu::always_inline]] inline solClient_returnCode_t add(Container& c, const char* name, codec::FieldOut f) {
    // Views are refused before the name is looked at, so the branches below deal with writable
    // containers only.
    if (c.store == Store::View) return read_only(c);
    if (c.is_map()) {
        if (name == nullptr) return fail(SOLCLIENT_SUBCODE_PARAM_NULL_PTR, "map field needs a name");
        // The scan stops one byte past the limit, which is enough to tell that a name is too long.
        // A name of 65534 bytes passes, and with its NUL the stored length of 65535 just fits in a
        // u16.
        const size_t n = strnlen(name, codec::kMaxNameBytes + 1);
        if (n > codec::kMaxNameBytes)
            return fail(SOLCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, "field name longer than %" PRIu32 " bytes",
                        codec::kMaxNameBytes);
        f.name = name;
        f.name_len = static_cast<uint32_t>(n);
        if (c.owner != nullptr) {
            const solClient_returnCode_t rc = strict::kAddsAppendDuplicates ? append_named(c, f) : put_named(c, f);
            // The owner is notified after each add that succeeds, including one where put_named
            // found the same value and left the bytes alone.
            return rc == SOLCLIENT_OK ? changed(*c.owner) : rc;
        }
    } else {
        if (name != nullptr) return fail(SOLCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, "stream fields have no name");
        f.name = nullptr;
        f.name_len = 0;
    }
    return append(c, f);
}

}  // namespace

solClient_returnCode_t add_field(Container& c, const char* name, codec::FieldOut f) { return add(c, name, f); }

// Tells whether c may be nested at the given level and returns the number of container levels
// below it. Received and growable bytes are walked in full; a caller-buffer container was written
// by the adds here, so its recorded depth is enough.
bool check_for_copy(const Container& c, uint32_t level, uint32_t& depth, codec::Problem& why) {
    if (c.store != Store::Caller) return codec::validate(c.bytes(), c.kind, level, depth, why);
    if (level + c.depth > codec::kMaxLevel) {
        why.sub = SOLCLIENT_SUBCODE_NESTING_TOO_DEEP;
        std::snprintf(why.text, sizeof why.text, "containers nested deeper than %u levels",
                      static_cast<unsigned>(codec::kMaxLevel));
        return false;
    }
    depth = c.depth;
    return true;
}

solClient_returnCode_t add_container_field(Container& parent, Container& child, const char* name) {
    // Tested here as well as in add, so that a child is not validated in full for a parent that
    // cannot take it.
    if (parent.store == Store::View) return read_only(parent);
    codec::Problem why;
    uint32_t depth = 0;
    // The child lands one level below the parent, which is always top-level.
    if (!check_for_copy(child, 1, depth, why)) {
        if (why.sub == SOLCLIENT_SUBCODE_NESTING_TOO_DEEP)
            return fail(why.sub, "nesting too deep: the %s would put containers more than %u levels down",
                        kind_name(child.kind), static_cast<unsigned>(codec::kMaxLevel));
        return fail(why.sub, "cannot add %s: %s", kind_name(child.kind), why.text);
    }
    const codec::Bytes b = child.bytes();
    codec::FieldOut f;
    f.type = child.kind;
    f.data = b.data;
    f.length = b.size;
    const solClient_returnCode_t rc = add_field(parent, name, f);
    // A flat child has depth 0 and makes its parent's depth 1; adding that parent to another
    // container gives 2. The maximum is kept because a shallow child added later does not make the
    // container less deep. A failed add must not raise it.
    if (rc == SOLCLIENT_OK) parent.depth = std::max(parent.depth, depth + 1);
    return rc;
}

}  // namespace solclient

using namespace solclient;

extern "C" {

solClient_returnCode_t solClient_container_createMap(solClient_opaqueContainer_pt* map_p, char* buf_p, size_t size) {
    return guarded([&] { return create(map_p, buf_p, size, SOLCLIENT_MAP); });
}

solClient_returnCode_t solClient_container_createStream(solClient_opaqueContainer_pt* stream_p, char* buf_p,
                                                        size_t size) {
    return guarded([&] { return create(stream_p, buf_p, size, SOLCLIENT_STREAM); });
}

solClient_returnCode_t solClient_container_closeMapStream(solClient_opaqueContainer_pt* container_p) {
    return guarded([&]() -> solClient_returnCode_t {
        if (container_p == nullptr) return fail(SOLCLIENT_SUBCODE_PARAM_NULL_PTR, "null container out-pointer");
        Container* c = as_container(*container_p);
        if (c == nullptr) return SOLCLIENT_FAIL;
        // Closing this handle only clears the caller's pointer; the container itself stays usable
        // through its message.
        if (c->owner != nullptr) {
            // The user-property map lives as long as its message.
            *container_p = nullptr;
            return SOLCLIENT_OK;
        }
        if (c->parent != nullptr) {
            // The parent owns its views, so erasing the entry destroys c together with the views
            // opened below it. c must not be used after this line.
            c->parent->children.erase(c->parent->child_at(c->key));  // detach from the parent and free
        } else {
            // Takes back the ownership that create released. Leaving the scope destroys the
            // container and its child views, so handles to nested containers end with it.
            std::unique_ptr<Container> owned(c);
        }
        *container_p = nullptr;
        return SOLCLIENT_OK;
    });
}

solClient_returnCode_t solClient_container_addString(solClient_opaqueContainer_pt container_p, const char* value,
                                                     const char* name) {
    return guarded([&]() -> solClient_returnCode_t {
        Container* c = as_container(container_p);
        if (c == nullptr) return SOLCLIENT_FAIL;
        if (value == nullptr) return fail(SOLCLIENT_SUBCODE_PARAM_NULL_PTR, "null string value");
        const size_t n = std::strlen(value);
        // The stored length includes the NUL, so n + 1 must still fit in a u32. In a map, "abc"
        // under the name "id" takes 14 bytes: 5 for the name part, 1 for the type, 4 for the
        // length and 4 for the text.
        if (n >= std::numeric_limits<uint32_t>::max())
            return fail(SOLCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, "string of %zu bytes too long", n);
        codec::FieldOut f;
        f.type = SOLCLIENT_STRING;
        f.data = reinterpret_cast<const uint8_t*>(value);
        f.length = static_cast<uint32_t>(n + 1);
        return add(*c, name, f);
    });
}

solClient_returnCode_t solClient_container_addInt64(solClient_opaqueContainer_pt container_p, int64_t value,
                                                    const char* name) {
    return guarded([&]() -> solClient_returnCode_t {
        Container* c = as_container(container_p);
        if (c == nullptr) return SOLCLIENT_FAIL;
        codec::FieldOut f;
        f.type = SOLCLIENT_INT64;
        f.bits = static_cast<uint64_t>(value);
        return add(*c, name, f);
    });
}

solClient_returnCode_t solClient_container_addDouble(solClient_opaqueContainer_pt container_p, double value,
                                                     const char* name) {
    return guarded([&]() -> solClient_returnCode_t {
        Container* c = as_container(container_p);
        if (c == nullptr) return SOLCLIENT_FAIL;
        codec::FieldOut f;
        f.type = SOLCLIENT_DOUBLE;
        // Keeps the exact bit pattern, so NaNs and signed zeros come back unchanged from
        // fill_record, which reverses this cast.
        f.bits = std::bit_cast<uint64_t>(value);
        return add(*c, name, f);
    });
}

solClient_returnCode_t solClient_container_addBoolean(solClient_opaqueContainer_pt container_p,
                                                      solClient_bool_t value, const char* name) {
    return guarded([&]() -> solClient_returnCode_t {
        Container* c = as_container(container_p);
        if (c == nullptr) return SOLCLIENT_FAIL;
        codec::FieldOut f;
        f.type = SOLCLIENT_BOOL;
        // Any nonzero value is stored as 1, since the encoding accepts only 0 and 1 in a boolean
        // byte.
        f.bits = value != 0 ? 1 : 0;
        return add(*c, name, f);
    });
}

solClient_returnCode_t solClient_container_addContainer(solClient_opaqueContainer_pt container_p,
                                                        solClient_opaqueContainer_pt child_p, const char* name) {
    return guarded([&]() -> solClient_returnCode_t {
        Container* c = as_container(container_p);
        if (c == nullptr) return SOLCLIENT_FAIL;
        Container* child = as_container(child_p, "child container");
        if (child == nullptr) return SOLCLIENT_FAIL;
        return add_container_field(*c, *child, name);
    });
}

// Gives out a pointer into the map's own bytes, not a copy. *value_p is set only on success; a
// missing name, a value of another type or a malformed field leaves it alone.
solClient_returnCode_t solClient_container_getStringPtr(solClient_opaqueContainer_pt map_p, const char** value_p,
                                                        const char* name) {
    return guarded([&]() -> solClient_returnCode_t {
        Container* c = as_container(map_p, "map");
        if (c == nullptr) return SOLCLIENT_FAIL;
        if (value_p == nullptr) return fail(SOLCLIENT_SUBCODE_PARAM_NULL_PTR, "null string out-pointer");
        if (name == nullptr) return fail(SOLCLIENT_SUBCODE_PARAM_NULL_PTR, "null field name");
        if (!c->is_map()) return fail(SOLCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, "getStringPtr needs a map, not a stream");
        // An overlong name yields a length of 65535, one more than a stored name can have, so it
        // ends as not found without a check of its own.
        const size_t want = strnlen(name, codec::kMaxNameBytes + 1);
        const codec::Bytes b = c->bytes();
        int32_t type = SOLCLIENT_NULL;
        const uint8_t* value = nullptr;
        if (c->store == Store::Growable) {
            // The user-property map indexes the field each name answers; the
            // fields there were laid out by this library's own adds, so only
            // the type is read (the lookup of every body write's content type).
            const std::string_view wanted(name, want);
            // Repeated lookups of one name skip the index search. The entry itself is remembered,
            // not its offset, so a lookup after other fields have moved still uses the current
            // position.
            if (c->last_found == nullptr || c->last_found->first != wanted) {
                const auto known = c->names.find(wanted);
                if (known == c->names.end()) return not_found("no field named '%.64s'", name);
                c->last_found = &*known;
            }
            const uint8_t* field = b.data + c->last_found->second;
            // The stored name length counts the NUL, so skipping it and its own two bytes lands on
            // the type. For "id" the length is 3, the type is at offset 5, the string's length at
            // 6 and its text at 10. For other types value means nothing, and the type test below
            // rejects them.
            const uint8_t* typeCode = field + 2 + codec::get_le(field, 2);
            type = *typeCode;
            value = typeCode + 1 + 4;  // a string's bytes follow its length
        } else {
            // Of several fields under name, the last one added (strict.hpp may choose the first).
            const bool first = strict::duplicateRead() == strict::Duplicate::First;
            codec::Problem why;
            bool found = false;
            for (uint32_t pos = codec::kHeaderSize;;) {
                codec::Field f;
                codec::Status s = codec::read_field(b, pos, true, f, why);
                if (s == codec::Status::End) break;
                if (s == codec::Status::Bad) return fail(why.sub, "%s", why.text);
                // With matches at offsets 5 and 20, the later one overwrites the earlier unless
                // the first is asked for. The loop runs on to the end either way, so a malformed
                // field after the match still fails the call.
                if (f.name_len == want && std::memcmp(f.name, name, want) == 0 && !(first && found)) {
                    found = true;
                    type = f.type;
                    value = f.data;
                }
                pos += f.size;
            }
            if (!found) return not_found("no field named '%.64s'", name);
        }
        // The type is tested after the duplicate has been chosen: if the chosen field is not a
        // string, the call fails even when another field of that name is one.
        if (type != SOLCLIENT_STRING)
            return fail(SOLCLIENT_SUBCODE_TYPE_MISMATCH, "field '%.64s' has type %d, not a string", name, type);
        *value_p = reinterpret_cast<const char*>(value);
        return SOLCLIENT_OK;
    });
}

solClient_returnCode_t solClient_container_rewind(solClient_opaqueContainer_pt container_p) {
    return guarded([&]() -> solClient_returnCode_t {
        Container* c = as_container(container_p);
        if (c == nullptr) return SOLCLIENT_FAIL;
        // This ends a reversed walk too, since it overwrites the marker in read_pos; the next read
        // then collects the offsets afresh.
        c->read_pos = codec::kHeaderSize;
        return SOLCLIENT_OK;
    });
}

// Decodes the next field into a local record and moves the read position only when nothing can
// fail any more. After an error the position and the caller's outputs are unchanged, so the same
// field is tried again on the next call.
solClient_returnCode_t solClient_container_getNextField(solClient_opaqueContainer_pt container_p,
                                                       solClient_field_t* field_p, size_t fieldSize,
                                                       const char** name_p) {
    return guarded([&]() -> solClient_returnCode_t {
        Container* c = as_container(container_p);
        if (c == nullptr) return SOLCLIENT_FAIL;
        if (field_p == nullptr) return fail(SOLCLIENT_SUBCODE_PARAM_NULL_PTR, "null field out-pointer");
        if (fieldSize < sizeof(solClient_field_t))
            return fail(SOLCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, "field record of %zu bytes is smaller than %zu",
                        fieldSize, sizeof(solClient_field_t));
        const codec::Bytes b = c->bytes();
        codec::Field f;
        codec::Problem why;
        uint32_t pos = c->read_pos;
        if (strict::fieldOrder() == strict::FieldOrder::Reversed && c->store == Store::Growable) {
            // The first read of a reversed walk collects the offsets and later ones use up that
            // list. A field added meanwhile is not in it and appears only after a rewind.
            if (c->read_pos != Container::kWalkingReversed && !reverse_walk(*c, why))
                return fail(why.sub, "%s", why.text);
            if (c->reversed_walk.empty()) return SOLCLIENT_EOS;
            pos = c->reversed_walk.back();
        }
        switch (codec::read_field(b, pos, c->is_map(), f, why)) {
            case codec::Status::End: return SOLCLIENT_EOS;
            case codec::Status::Bad: return fail(why.sub, "%s", why.text);
            case codec::Status::Ok: break;
        }
        solClient_field_t rec;
        fill_record(rec, f);
        if (codec::is_container_type(f.type)) {
            // A nested container sits one level below c. The check comes before the view is made,
            // so handles cannot be opened deeper than the limit, whatever the bytes contain.
            if (c->level + 1 > codec::kMaxLevel)
                return fail(SOLCLIENT_SUBCODE_NESTING_TOO_DEEP, "nesting too deep: container below level %u",
                            static_cast<unsigned>(codec::kMaxLevel));
            // The view is obtained before the position moves, so a failed allocation does not skip
            // the field.
            Container* v = child_view(*c, f, static_cast<uint32_t>(f.data - b.data));
            if (v == nullptr) return SOLCLIENT_FAIL;
            rec.value.map = to_opaque(v);
        }
        if (c->read_pos == Container::kWalkingReversed) {
            c->reversed_walk.pop_back();
        } else {
            c->read_pos += f.size;
        }
        // Copies just the size of the record known here; if the caller passed a larger fieldSize,
        // the bytes beyond it are not touched.
        std::memcpy(field_p, &rec, sizeof rec);
        // The name points into the container's bytes, as strings and byte arrays in the record do.
        // Stream fields have none, so the caller's pointer is set to null rather than left with an
        // old value.
        if (name_p != nullptr) *name_p = c->is_map() ? f.name : nullptr;
        return SOLCLIENT_OK;
    });
}

}  // extern "C"
