// TL binary encoding and decoding driven by the compiled schema.
#include <bit>
#include <cassert>
#include <memory>
#include <cstdio>
#include <cstring>

#include "tl/gzip.h"
#include "tl/ids.h"
#include "tl/schema_impl.h"

// Numbers are copied to and from the buffer in the host's own byte order, and TL puts the lowest
// byte first. On a big-endian host every number would come out reversed.
static_assert(std::endian::native == std::endian::little, "the TL codec assumes a little-endian host");

namespace qp::tl {

using detail::CombinatorRecord;
using detail::Kind;
using detail::NodeRecord;
using detail::NodeSpace;
using detail::ParamRecord;

namespace {

// The long string form has three length bytes, so 16777215 is the largest length it can carry.
constexpr size_t kMaxStringLength = (1u << 24) - 1;

std::string Hex32(uint32_t id) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", id);
  return buf;
}

}  // namespace

// ---- Writer / Reader ----------------------------------------------------------------------

void Writer::Int(int32_t v) { UInt(static_cast<uint32_t>(v)); }
void Writer::UInt(uint32_t v) { buf_.append(reinterpret_cast<const char*>(&v), 4); }
void Writer::Long(int64_t v) { buf_.append(reinterpret_cast<const char*>(&v), 8); }
void Writer::Double(double v) { buf_.append(reinterpret_cast<const char*>(&v), 8); }
void Writer::Raw(BytesView b) { buf_.append(b); }

// Writes the length, the bytes and zero padding up to a multiple of 4. Five bytes take a 1-byte
// header and 2 of padding, 8 in all; 254 bytes take a 4-byte header and 2 of padding, 260 in all.
// Only 24 bits of the length are written, so Encoder::Value checks the size against
// kMaxStringLength first.
void Writer::String(BytesView b) {
  size_t n = b.size();
  size_t header;
  if (n <= 253) {
    buf_.push_back(static_cast<char>(n));
    header = 1;
  } else {
    char h[4] = {static_cast<char>(0xfe), static_cast<char>(n & 0xff),
                 static_cast<char>((n >> 8) & 0xff), static_cast<char>((n >> 16) & 0xff)};
    buf_.append(h, 4);
    header = 4;
  }
  buf_.append(b);
  size_t total = header + n;
  // The outer % 4 turns a padding of 4 into 0 when the total is already a multiple of 4.
  buf_.append((4 - total % 4) % 4, '\0');
}

namespace {
Error Truncated(size_t want, size_t have) {
  return Error("truncated input: need " + std::to_string(want) + " bytes, " +
               std::to_string(have) + " left");
}

// Parses a TL string header at `p` with `avail` bytes: sets the payload offset, length and the
// padded total, or returns false with `err` set.
bool StringHeader(const unsigned char* p, size_t avail, size_t& offset, size_t& len,
                  size_t& total, std::string& err) {
  if (avail < 1) {
    err = Truncated(1, avail).text;
    return false;
  }
  if (p[0] == 0xff) {
    err = "bad string length marker 0xff";
    return false;
  }
  if (p[0] == 0xfe) {
    if (avail < 4) {
      err = Truncated(4, avail).text;
      return false;
    }
    // The bytes are widened before the shifts; byte values 1, 2, 0 give 1 + 2 * 256 = 513.
    len = size_t(p[1]) | size_t(p[2]) << 8 | size_t(p[3]) << 16;
    offset = 4;
  } else {
    len = p[0];
    offset = 1;
  }
  // Rounds up to a multiple of 4: offset 1 and length 5 give (6 + 3) & ~3 = 8.
  total = (offset + len + 3) & ~size_t(3);
  // The padding counts too, so a string cut inside its padding is refused, and callers can advance
  // by total with no further check.
  if (total > avail) {
    err = "string of " + std::to_string(len) + " bytes beyond end of input (" +
          std::to_string(avail) + " bytes left)";
    return false;
  }
  return true;
}
}  // namespace

// Copies with memcpy because the position need not be aligned for T. The subtraction cannot wrap
// as long as pos is within data, which holds because pos moves only after the size check. A failed
// read leaves pos where it was.
template <class T>
static Result<T> ReadPod(BytesView data, size_t& pos) {
  if (data.size() - pos < sizeof(T)) return Truncated(sizeof(T), data.size() - pos);
  T v;
  std::memcpy(&v, data.data() + pos, sizeof(T));
  pos += sizeof(T);
  return v;
}

Result<int32_t> Reader::Int() { return ReadPod<int32_t>(data_, pos_); }
Result<uint32_t> Reader::UInt() { return ReadPod<uint32_t>(data_, pos_); }
Result<int64_t> Reader::Long() { return ReadPod<int64_t>(data_, pos_); }
Result<double> Reader::Double() { return ReadPod<double>(data_, pos_); }

// Takes exactly n bytes, with no length header and no padding.
Result<Bytes> Reader::Raw(size_t n) {
  if (Remaining() < n) return Truncated(n, Remaining());
  Bytes out(data_.substr(pos_, n));
  pos_ += n;
  return out;
}

Result<Bytes> Reader::String() {
  size_t offset = 0, len = 0, total = 0;
  std::string err;
  if (!StringHeader(reinterpret_cast<const unsigned char*>(data_.data()) + pos_, Remaining(),
                    offset, len, total, err))
    return Error(err);
  Bytes out(data_.substr(pos_ + offset, len));
  // Steps over header, payload and padding together, so the next read starts on the following
  // value.
  pos_ += total;
  return out;
}

// The first failure's text, with the places it passed through put before it on the way out.
struct ErrorTrail {
  std::string error;
  // Returns false so that a caller can record the text and leave in one statement.
  bool Fail(std::string text) {
    error = std::move(text);
    return false;
  }
  // Called while the recursion unwinds, so the outermost place ends up first: "[2]" added by
  // Elements and then "a.b" added by Object give "a.b: [2]: text".
  bool Context(const std::string& where) {
    error = where + ": " + error;
    return false;
  }
};

// ---- Encoder ------------------------------------------------------------------------------

class Encoder : ErrorTrail {
 public:
  using ErrorTrail::error;
  Encoder(Writer& w, NodeSpace& nodes) : w_(w), nodes_(nodes), t_(nodes.tables()) {}

  // Works in passes, because a flags word is written before the fields it governs: first the flags
  // words are found, then their bits are gathered from the fields that are present, and only then
  // is anything after the id written. With boxed false the constructor id is left out.
  bool Object(const tl::Object& o, bool boxed) {
    if (o.problem_) return Fail(*o.problem_);
    if (!o.c_) return Fail("object without a TL constructor");
    // The combinator index has a meaning only within its own tables; used on others it would pick
    // an unrelated constructor.
    if (o.c_.tables() != &t_) return Fail("object of another schema");
    const CombinatorRecord& c = t_.combinators[static_cast<size_t>(o.c_.index())];
    if (boxed) {
      if (c.id == 0) return Fail(std::string(t_.S(c.name)) + " has no boxed form");
      w_.UInt(c.id);
    }
    const size_t n = c.paramCount;
    const ParamRecord* params = &t_.params[c.paramFirst];
    // Flags words: a bit is set when any field it governs is present.
    uint32_t flags[8] = {};
    int flagIndex[8];
    int nflags = 0;
    // Maps the parameter position of a flags word to its place k in flags and flagIndex, or -1 if
    // it was not recorded.
    auto slot = [&](int param) {
      for (int k = 0; k < nflags; ++k)
        if (flagIndex[k] == param) return k;
      return -1;
    };
    for (size_t i = 0; i < n; ++i) {
      const ParamRecord& p = params[i];
      if (p.isFlagsWord && nflags < 8) flagIndex[nflags++] = static_cast<int>(i);
    }
    // fields_ may be shorter than the parameter list; the missing ones count as not set.
    for (size_t i = 0; i < n && i < o.fields_.size(); ++i) {
      const ParamRecord& p = params[i];
      if (p.flagsParam < 0 || !Present(p, o.fields_[i])) continue;
      int k = slot(p.flagsParam);
      if (k >= 0) flags[k] |= 1u << p.flagBit;
    }
    for (size_t i = 0; i < n; ++i) {
      const ParamRecord& p = params[i];
      // The word is the computed one. A value the caller stored in the flags field itself is
      // ignored, so the bits cannot disagree with the fields written.
      if (p.isFlagsWord) {
        int k = slot(static_cast<int>(i));
        w_.UInt(k >= 0 ? flags[k] : 0);
        continue;
      }
      if (p.flagsParam >= 0) {
        int k = slot(p.flagsParam);
        // A cleared bit means the field takes no bytes at all.
        if (k < 0 || !(flags[k] >> p.flagBit & 1)) continue;
        // A field of type true is told by its bit alone and has no bytes of its own.
        if (nodes_[p.node].kind == Kind::kTrue) continue;
      }
      const tl::Value* v = i < o.fields_.size() ? &o.fields_[i] : nullptr;
      // An unset field gets here if it is unconditional, or if it shares its bit with a field that
      // is set. The reader will expect bytes for it in both cases, so Zero writes them or fails.
      bool ok = v && !v->IsAbsent() ? Value(p.node, *v) : Zero(p.node);
      if (!ok) return Context(std::string(t_.S(c.name)) + "." + std::string(t_.S(p.name)));
    }
    return true;
  }

  // Writes v as the type of the node. The node decides the form and v must fit it; integers may be
  // given in either width. On failure the Writer may already hold part of the output, which Encode
  // and EncodeAs drop.
  bool Value(int32_t node, const tl::Value& v) {
    const NodeRecord& t = nodes_[node];
    switch (t.kind) {
      case Kind::kInt: {
        int64_t x;
        // An int64 is accepted for an int field only if it fits, so nothing is cut off silently.
        if (!Integer(v, x) || x < INT32_MIN || x > INT32_MAX) return Mismatch(node, v);
        w_.Int(static_cast<int32_t>(x));
        return true;
      }
      case Kind::kLong: {
        int64_t x;
        if (!Integer(v, x)) return Mismatch(node, v);
        w_.Long(x);
        return true;
      }
      case Kind::kDouble: {
        int64_t x;
        if (auto* d = std::get_if<double>(&v.v)) w_.Double(*d);
        else if (Integer(v, x)) w_.Double(static_cast<double>(x));
        else return Mismatch(node, v);
        return true;
      }
      case Kind::kBytes:
        if (auto* s = v.AsBytes()) {
          if (s->size() > kMaxStringLength)
            return Fail("string of " + std::to_string(s->size()) + " bytes is too long for TL");
          w_.String(*s);
          return true;
        }
        return Mismatch(node, v);
      case Kind::kInt128:
      case Kind::kInt256: {
        size_t want = t.kind == Kind::kInt128 ? 16 : 32;
        auto* s = v.AsBytes();
        if (!s) return Mismatch(node, v);
        if (s->size() != want)
          return Fail(std::string(nodes_.Text(node)) + " needs " + std::to_string(want) + " bytes, got " +
                      std::to_string(s->size()));
        w_.Raw(*s);
        return true;
      }
      case Kind::kBool:
        if (auto* b = std::get_if<bool>(&v.v)) {
          w_.UInt(*b ? ids::kBoolTrue : ids::kBoolFalse);
          return true;
        }
        return Mismatch(node, v);
      case Kind::kTrue:
        if (std::get_if<bool>(&v.v)) return true;
        return Mismatch(node, v);
      case Kind::kFlags:
        // The bits depend on the neighbouring fields, which only Object can see.
        return Fail("a flags word cannot be encoded on its own");
      case Kind::kVector:
      case Kind::kBareVector: {
        auto* vec = v.AsVector();
        if (!vec) return Mismatch(node, v);
        return Elements(t.elem, *vec, t.kind == Kind::kVector);
      }
      case Kind::kAny:
        return Any(node, v);
      case Kind::kBoxed:
      case Kind::kBare:
        return Composite(node, v);
    }
    return Fail("unsupported type " + std::string(nodes_.Text(node)));
  }

 private:
  // The vector id (when boxed), the count, then each element as `elem`.
  bool Elements(int32_t elem, const Vector& vec, bool boxed) {
    // boxed covers only the id of the vector itself; whether the elements carry ids depends on the
    // elem node.
    if (boxed) w_.UInt(ids::kVector);
    w_.Int(static_cast<int32_t>(vec.size()));
    for (size_t i = 0; i < vec.size(); ++i)
      if (!Value(elem, vec[i])) return Context("[" + std::to_string(i) + "]");
    return true;
  }

  // Where any boxed value stands: an object, a request serialized beforehand (which stands for
  // itself), a Bool, or a vector of boxed values of any type.
  bool Any(int32_t node, const tl::Value& v) {
    if (auto* raw = v.AsBytes()) {
      // A boxed value has at least its 4-byte id, and TL values fill whole 4-byte words. Other
      // lengths would shift everything written after this one.
      if (raw->size() < 4 || raw->size() % 4 != 0)
        return Fail("a serialized object must be a positive multiple of 4 bytes");
      w_.Raw(*raw);
      return true;
    }
    if (auto* b = std::get_if<bool>(&v.v)) {
      w_.UInt(*b ? ids::kBoolTrue : ids::kBoolFalse);
      return true;
    }
    // The node is passed on as the element type, so each element may again be anything Any takes,
    // nested vectors included.
    if (auto* vec = v.AsVector()) return Elements(node, *vec, true);
    return Composite(node, v);
  }

  // An object of a boxed type (its constructor must build the type), of a bare type (it must be
  // that combinator) or of any type.
  bool Composite(int32_t node, const tl::Value& v) {
    const NodeRecord& t = nodes_[node];
    auto* o = v.AsObject();
    if (!o || !*o) return Mismatch(node, v);
    const Combinator c = (*o)->combinator();
    // An object with no constructor or with one from another schema skips these checks; Object
    // rejects it with a message of its own.
    if (c && c.tables() == &t_) {
      const CombinatorRecord& r = t_.combinators[static_cast<size_t>(c.index())];
      // The test for a negative typeId keeps an unknown type from matching a constructor whose
      // typeId is the same negative number.
      if (t.kind == Kind::kBoxed && (r.isFunction || r.typeId != t.typeId || t.typeId < 0))
        return Fail("expected " + std::string(nodes_.Text(node)) + ", got " + std::string(t_.S(r.name)));
      if (t.kind == Kind::kBare && c.index() != t.bare)
        return Fail("expected bare " + std::string(nodes_.Text(node)) + ", got " + std::string(t_.S(r.name)));
    }
    // Only a bare type drops the id. Under kAny it is needed, as the reader has nothing else to
    // tell the constructor by.
    return Object(**o, t.kind != Kind::kBare);
  }

  // The value of a field the caller did not set: zero or empty where TL has such a value.
  bool Zero(int32_t node) {
    switch (nodes_[node].kind) {
      case Kind::kInt: w_.Int(0); return true;
      case Kind::kLong: w_.Long(0); return true;
      case Kind::kDouble: w_.Double(0); return true;
      case Kind::kBytes: w_.String({}); return true;
      case Kind::kBool: w_.UInt(ids::kBoolFalse); return true;
      case Kind::kVector: w_.UInt(ids::kVector); w_.Int(0); return true;
      case Kind::kBareVector: w_.Int(0); return true;
      // Objects, int128 and int256 among others have no default here, so leaving out a required
      // one is an error that Object extends with the field's name.
      default: return Fail("missing value of type " + std::string(nodes_.Text(node)));
    }
  }

  // An int or a long value, widened.
  static bool Integer(const tl::Value& v, int64_t& out) {
    if (auto* i = std::get_if<int32_t>(&v.v)) out = *i;
    else if (auto* l = std::get_if<int64_t>(&v.v)) out = *l;
    else return false;
    return true;
  }
  // Decides whether a field sets its flag bit. A true field does so only when it holds true; any
  // other field does so whenever it has a value, so an int of 0 is still sent.
  bool Present(const ParamRecord& p, const tl::Value& v) const {
    if (v.IsAbsent()) return false;
    if (nodes_[p.node].kind == Kind::kTrue) {
      auto* b = std::get_if<bool>(&v.v);
      return b && *b;
    }
    return true;
  }
  bool Mismatch(int32_t node, const tl::Value& v) {
    // Indexed by the position of the active alternative in Value's variant, so the order here must
    // follow the variant's.
    static const char* kNames[] = {"nothing", "bool",   "int32",  "int64",
                                   "double",  "bytes",  "object", "vector"};
    return Fail("expected " + std::string(nodes_.Text(node)) + ", got " + kNames[v.v.index()]);
  }

  Writer& w_;
  NodeSpace& nodes_;
  const detail::Tables& t_;
};

Result<Bytes> Encode(const Object& obj) {
  Writer w;
  // The object's own tables are used, so it passes the schema check in Object. An object without a
  // constructor falls back to the default schema just to reach the error there.
  NodeSpace nodes(obj.combinator() ? *obj.combinator().tables() : Schema::Get().tables());
  Encoder e(w, nodes);
  if (!e.Object(obj, true)) return Error("encode " + obj.TypeName() + ": " + e.error);
  return w.Take();
}

// Unlike Encode, this can write values that are not objects, and it takes the type from the
// default schema, so objects of another schema fail.
Result<Bytes> EncodeAs(const Value& value, std::string_view type) {
  NodeSpace nodes(Schema::Get().tables());
  const int32_t t = nodes.Lookup(type);
  Writer w;
  Encoder e(w, nodes);
  if (!e.Value(t, value)) return Error("encode " + std::string(type) + ": " + e.error);
  return w.Take();
}

// ---- Decoder ------------------------------------------------------------------------------

class Decoder : ErrorTrail {
 public:
  using ErrorTrail::error;
  // Keeps pointers into data and references to nodes and limits, so all three must outlive the
  // decoder.
  Decoder(const NodeSpace& nodes, BytesView data, const DecodeLimits& limits)
      : nodes_(nodes),
        t_(nodes.tables()),
        p_(reinterpret_cast<const unsigned char*>(data.data())),
        end_(p_ + data.size()),
        limits_(limits) {}

  size_t Left() const { return static_cast<size_t>(end_ - p_); }
  const unsigned char* Position() const { return p_; }

  // Reads one value of the node's type at p_ into out, which must be empty. On failure out may be
  // partly filled, and p_ and depth_ are not rolled back.
  bool Value(int32_t node, tl::Value& out) {
    const NodeRecord& t = nodes_[node];
    switch (t.kind) {
      case Kind::kInt:
      // A flags word is stored as an int32, the form in which Body reads it back for the fields
      // that depend on it.
      case Kind::kFlags: {
        int32_t v;
        if (!Pod(v)) return false;
        Put<decltype(v)>(out, v);
        return true;
      }
      case Kind::kLong: {
        int64_t v;
        if (!Pod(v)) return false;
        Put<decltype(v)>(out, v);
        return true;
      }
      case Kind::kDouble: {
        double v;
        if (!Pod(v)) return false;
        Put<decltype(v)>(out, v);
        return true;
      }
      case Kind::kBytes: {
        size_t offset, len, total;
        if (!StringHeader(p_, Left(), offset, len, total, error)) return false;
        // Charged before the copy, so an oversized value fails before its memory is taken.
        if (!Charge(len)) return false;
        Put<Bytes>(out, reinterpret_cast<const char*>(p_ + offset), len);
        p_ += total;
        return true;
      }
      case Kind::kInt128:
      case Kind::kInt256: {
        size_t n = t.kind == Kind::kInt128 ? 16 : 32;
        if (Left() < n) return Fail(Truncated(n, Left()).text);
        Put<Bytes>(out, reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return true;
      }
      case Kind::kTrue:
        // Takes no input: the value is true because Body got here past the flag bit.
        Put<bool>(out, true);
        return true;
      case Kind::kBareVector:
        return Elements(node, out);
      case Kind::kBare:
        if (t.bare < 0) return Fail("no combinator for bare type " + std::string(nodes_.Text(node)));
        return Body(t.bare, out);
      case Kind::kBool:
      case Kind::kVector:
      case Kind::kBoxed:
      case Kind::kAny:
        return Boxed(node, out);
    }
    return Fail("unsupported type " + std::string(nodes_.Text(node)));
  }

 private:
  // Values are decoded into slots that hold nothing yet, so the slot is built in place without
  // first destroying the empty alternative.
  template <class T, class... Args>
  static T& Put(tl::Value& out, Args&&... args) {
    // A slot that already owned bytes or an object would leak them, since construct_at does not
    // destroy the old value.
    assert(out.IsAbsent());
    std::construct_at(&out.v, std::in_place_type<T>, std::forward<Args>(args)...);
    return std::get<T>(out.v);
  }

  template <class T>
  bool Pod(T& v) {
    if (Left() < sizeof(T)) return Fail(Truncated(sizeof(T), Left()).text);
    std::memcpy(&v, p_, sizeof(T));
    p_ += sizeof(T);
    return true;
  }

  // Callers lower depth_ again only when they succeed. A failure ends the whole decode, except in
  // MessageBody, which restores the saved depth itself.
  bool Enter() {
    if (++depth_ > limits_.maxDepth)
      return Fail("nesting deeper than " + std::to_string(limits_.maxDepth) + " levels");
    return true;
  }

  // Counts memory the decoded value takes; fails once it passes limits_.maxDecoded.
  bool Charge(size_t bytes) {
    decoded_ += bytes;
    if (decoded_ <= limits_.maxDecoded) return true;
    // Stays set, so MessageBody and Decode can tell this failure from malformed input after the
    // error text has changed.
    overBudget_ = true;
    return Fail("decoded value exceeds " + std::to_string(limits_.maxDecoded >> 20) + " MiB");
  }

 public:
  bool overBudget() const { return overBudget_; }

 private:
  // A value that starts with a constructor id.
  bool Boxed(int32_t node, tl::Value& out) {
    const NodeRecord& t = nodes_[node];
    uint32_t id;
    if (!Pod(id)) return false;
    // Tested before the expected type, because a packed value may stand wherever a boxed one does.
    if (id == ids::kGzipPacked) return Gzip(node, out);
    switch (t.kind) {
      case Kind::kBool:
        if (id == ids::kBoolTrue || id == ids::kBoolFalse) {
          Put<bool>(out, id == ids::kBoolTrue);
          return true;
        }
        return Unexpected(id, node);
      case Kind::kVector:
        if (id != ids::kVector) return Unexpected(id, node);
        return Elements(node, out);
      case Kind::kAny: {
        if (id == ids::kBoolTrue || id == ids::kBoolFalse) {
          Put<bool>(out, id == ids::kBoolTrue);
          return true;
        }
        if (id == ids::kVector) return Elements(node, out);  // elements of unknown type: any boxed
        int32_t c = t_.FindId(t_.constructorSlots, id);
        // Functions are looked up only where the node allows them, and only after the
        // constructors.
        if (c < 0 && t.allowFunctions) c = t_.FindId(t_.functionSlots, id);
        if (c < 0) return Unexpected(id, node);
        return Body(c, out);
      }
      default: {
        const int32_t c = t_.FindId(t_.constructorSlots, id);
        // The sign is tested first, as a failed lookup must not be used as an index. A known
        // constructor of another type is refused as well.
        if (c < 0 || t_.combinators[static_cast<size_t>(c)].typeId != t.typeId) return Unexpected(id, node);
        return Body(c, out);
      }
    }
  }

  // Looks the id up again only for the message: a name the schema knows reads better than a
  // number.
  bool Unexpected(uint32_t id, int32_t node) {
    int32_t c = t_.FindId(t_.constructorSlots, id);
    if (c < 0) c = t_.FindId(t_.functionSlots, id);
    if (c < 0) return Fail("unknown constructor id 0x" + Hex32(id));
    return Fail("unexpected " + std::string(t_.S(t_.combinators[static_cast<size_t>(c)].name)) + " where " +
                std::string(nodes_.Text(node)) + " is expected");
  }

  // Count, then the elements (the vector id, if any, is already read).
  bool Elements(int32_t node, tl::Value& out) {
    int32_t count;
    if (!Pod(count)) return false;
    // A node without an element type is an any-type value, so its elements are read by the same
    // node.
    const int32_t elemNode = nodes_[node].elem >= 0 ? nodes_[node].elem : node;
    const NodeRecord& elem = nodes_[elemNode];
    // Bounds the count by what the input could hold before memory is set aside: with 100 bytes
    // left and a minSize of 4, at most 25 elements pass. The sign is tested first, since a
    // negative count would become huge as size_t.
    if (count < 0 || static_cast<size_t>(count) > Left() / elem.minSize)
      return Fail("vector count " + std::to_string(count) + " exceeds the input (" +
                  std::to_string(Left()) + " bytes left)");
    // Covers the element slots only; strings and objects inside them are charged as they are read.
    if (!Enter() || !Charge(static_cast<size_t>(count) * sizeof(tl::Value))) return false;
    Vector& vec = Put<Vector>(out);
    vec.resize(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i)
      if (!Value(elemNode, vec[i])) return Context("[" + std::to_string(i) + "]");
    --depth_;
    return true;
  }

  // Reads the fields of a known combinator in schema order; the id, if there was one, is already
  // consumed. The object is put into out only once it is complete.
  bool Body(int32_t index, tl::Value& out) {
    if (!Enter()) return false;
    const CombinatorRecord& c = t_.combinators[static_cast<size_t>(index)];
    const size_t n = c.paramCount;
    // The object, its shared_ptr control block and its field slots.
    if (!Charge(sizeof(Object) + 2 * sizeof(void*) + n * sizeof(tl::Value))) return false;
    auto obj = std::make_shared<Object>();
    obj->c_ = Combinator(&t_, index);
    const ParamRecord* params = &t_.params[c.paramFirst];
    // Fields whose flag bit is clear keep the absent value they get here.
    obj->fields_.resize(n);
    std::vector<tl::Value>& f = obj->fields_;
    for (size_t i = 0; i < n; ++i) {
      const ParamRecord& p = params[i];
      if (p.flagsParam >= 0) {
        // This needs the flags word to come before the fields it governs, so that its slot is
        // already filled with an int32.
        uint32_t word = static_cast<uint32_t>(*std::get_if<int32_t>(&f[p.flagsParam].v));
        if (!(word >> p.flagBit & 1)) continue;
      }
      if (index == t_.message && t_.S(p.name) == "body") {
        // The byte length of the body is the field just before it.
        if (!MessageBody(std::get<int32_t>(f[i - 1].v), f[i])) return Context(Where(c, p));
        continue;
      }
      if (!Value(p.node, f[i])) return Context(Where(c, p));
    }
    --depth_;
    Put<ObjectPtr>(out, std::move(obj));
    return true;
  }

  // The body of a container message has its own byte length; a body that does not decode is
  // kept as its raw bytes so that the other messages of the container stay usable.
  bool MessageBody(int32_t length, tl::Value& out) {
    if (length < 0 || static_cast<size_t>(length) > Left())
      return Fail("message length " + std::to_string(length) + " beyond the input");
    const unsigned char* start = p_;
    const unsigned char* savedEnd = end_;
    end_ = p_ + length;
    int savedDepth = depth_;
    // With end_ moved to the end of this body, no nested read can reach into the next message. A
    // body that decodes but leaves bytes over counts as failed too.
    bool ok = Value(t_.objectNode, out) && p_ == end_;
    // The budget is shared by the whole value, so passing it is not treated as one bad message:
    // the decode ends here.
    if (overBudget_) return false;
    if (!ok) {
      // The failed attempt may have stopped several levels down, and its error must not show up in
      // a later message.
      depth_ = savedDepth;
      error.clear();
      // Uses emplace, not Put: out may already hold a partly filled vector or a complete value
      // with bytes left after it.
      out.v.emplace<Bytes>(reinterpret_cast<const char*>(start), static_cast<size_t>(length));
    }
    // Moves on by the stated length, however far the attempt got.
    p_ = start + length;
    end_ = savedEnd;
    return true;
  }

  bool Gzip(int32_t node, tl::Value& out) {
    size_t offset, len, total;
    if (!StringHeader(p_, Left(), offset, len, total, error)) return Context("gzip_packed");
    BytesView packed(reinterpret_cast<const char*>(p_ + offset), len);
    p_ += total;
    // The limit is shared by all packed values of one decode: with a limit of 10 bytes and 4
    // already inflated, 6 remain. The comparison keeps the subtraction from wrapping.
    size_t room = limits_.maxInflated > inflated_ ? limits_.maxInflated - inflated_ : 0;
    Result<Bytes> plain = Gunzip(packed, room);
    if (!plain) return Fail("gzip_packed: " + plain.error().text);
    inflated_ += plain->size();
    // A packed value may hold another packed one, so each layer counts as a level of nesting.
    if (!Enter()) return false;
    const unsigned char* savedP = p_;
    const unsigned char* savedEnd = end_;
    // Reading moves to the unpacked bytes, which live only until this method returns. Decoded
    // strings are copies, so nothing in out points into them.
    p_ = reinterpret_cast<const unsigned char*>(plain->data());
    end_ = p_ + plain->size();
    // The unpacked data starts with its own constructor id and must be of the type expected here.
    bool ok = Boxed(node, out);
    if (ok && p_ != end_) ok = Fail(std::to_string(end_ - p_) + " bytes after the packed value");
    // Put back even on failure, as an enclosing MessageBody may recover and carry on in the outer
    // buffer.
    p_ = savedP;
    end_ = savedEnd;
    if (!ok) return Context("gzip_packed");
    --depth_;
    return true;
  }

  std::string Where(const CombinatorRecord& c, const ParamRecord& p) const {
    return std::string(t_.S(c.name)) + "." + std::string(t_.S(p.name));
  }

  const NodeSpace& nodes_;
  const detail::Tables& t_;
  // Must stay declared before end_, which the constructor computes from it.
  const unsigned char* p_;
  const unsigned char* end_;
  const DecodeLimits& limits_;
  int depth_ = 0;
  size_t inflated_ = 0;
  size_t decoded_ = 0;
  bool overBudget_ = false;
};

// With consumed set, bytes after the value are allowed and the caller learns how many were used;
// with null, the value must fill the input exactly.
Result<Value> Decode(BytesView data, std::string_view type, size_t* consumed,
                     const DecodeLimits& limits) {
  NodeSpace nodes(Schema::Get().tables());
  const int32_t t = nodes.Lookup(type);
  // An unknown type name is reported before any input is read, so it is not mistaken for bad data.
  if (nodes[t].kind == Kind::kBoxed && nodes[t].typeId < 0)
    return Error("decode " + std::string(type) + ": unknown type");
  // These two have a meaning only as fields of an object.
  if (nodes[t].kind == Kind::kTrue || nodes[t].kind == Kind::kFlags)
    return Error("decode " + std::string(type) + ": not a value type");
  Decoder d(nodes, data, limits);
  Value v;
  if (!d.Value(t, v)) {
    // Where the budget ran out says nothing useful: the whole value is too large.
    if (d.overBudget()) {
      return Error(ErrorKind::kCorrupt, "decode " + std::string(type) + ": decoded value exceeds " +
                                            std::to_string(limits.maxDecoded >> 20) + " MiB");
    }
    return Error("decode " + std::string(type) + ": " + d.error);
  }
  // Left() counts in the outer input again by now, because Gzip restores the position it saved.
  size_t used = data.size() - d.Left();
  if (consumed) {
    *consumed = used;
  } else if (used != data.size()) {
    return Error("decode " + std::string(type) + ": " + std::to_string(data.size() - used) +
                 " bytes left over");
  }
  return v;
}

Result<ObjectPtr> DecodeObject(BytesView data, size_t* consumed) {
  Result<Value> v = Decode(data, "Object", consumed);
  QP_TRY(v);
  // The input may decode to something else, such as a Bool, which is an error here even though
  // consumed is already set.
  if (const ObjectPtr* o = v->AsObject()) return *o;
  return Error("decode Object: not an object");
}

}  // namespace qp::tl
