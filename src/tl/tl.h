// TL: Telegram's type language. One codec driven by the schema of api.tl (layer 200) and
// mtproto.tl, both compiled into constant tables at build time. Objects are dynamic: a decoded
// object knows its combinator, so TypeName() gives its TL name and Dump() a readable field
// dump. Encoding writes the fields a caller set; flags words are computed from which optional
// fields are present.
//
// This header is the contract the rest of the program codes against.
//
// Names in code. TL names and field names are written as the constants that tl_gen generates
// from the schema into tl/names.h: tl::names::kInputPeerUser for "inputPeerUser",
// tl::fields::kAccessHash for "access_hash". A name that is not in the schema has no constant and
// does not compile. A literal is left only where a wrong name is the point (tests of unknown names).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"

namespace qp::tl {

namespace detail {
struct Tables;  // the schema's constant tables (schema_impl.h)
}  // namespace detail

// ---- Schema -------------------------------------------------------------------------------

// Schema records are handles: a record's number in its schema's tables, whose fields are read
// from the tables where they lie (the program's schema is constant data compiled in at build
// time). A default-constructed handle names no record and is false.

class TypeRef {
 public:
  TypeRef() = default;
  TypeRef(const detail::Tables* tables, int32_t index) : t_(tables), i_(index) {}
  explicit operator bool() const { return t_ != nullptr && i_ >= 0; }

  // "int", "long", "string", "bytes", "Bool", "true", "#", "int128", "int256", "double",
  // "Vector", "vector", "InputPeer", "%Message", "X" (for !X), "Object" ...
  std::string_view name() const;
  bool bare() const;       // lower-case name or %-prefixed
  bool isGeneric() const;  // !X
  TypeRef element() const;  // element type of Vector<...>/vector<...>; false when none

 private:
  const detail::Tables* t_ = nullptr;
  int32_t i_ = -1;
};

class Param {
 public:
  Param() = default;
  Param(const detail::Tables* tables, int32_t index) : t_(tables), i_(index) {}
  explicit operator bool() const { return t_ != nullptr && i_ >= 0; }
  int32_t index() const { return i_; }  // in the tables' fields

  std::string_view name() const;
  TypeRef type() const;
  int flagsParam() const;    // index of the flags word that governs this field, -1 when none
  int flagBit() const;       // -1 when none
  bool isFlagsWord() const;  // a "#" field (flags, flags2, ...)
  std::string_view typeText() const;  // the type as written: "Vector<InputUser>", "!X"

 private:
  const detail::Tables* t_ = nullptr;
  int32_t i_ = -1;
};

// Records [first, first + count) of one table, as handles.
template <class Handle>
class Records {
 public:
  class iterator {
   public:
    iterator(const detail::Tables* t, int32_t i) : t_(t), i_(i) {}
    Handle operator*() const { return Handle(t_, i_); }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const iterator&) const = default;

   private:
    const detail::Tables* t_;
    int32_t i_;
  };
  Records() = default;
  Records(const detail::Tables* t, int32_t first, int32_t count) : t_(t), first_(first), count_(count) {}
  size_t size() const { return static_cast<size_t>(count_); }
  bool empty() const { return count_ == 0; }
  Handle operator[](size_t k) const { return Handle(t_, first_ + static_cast<int32_t>(k)); }
  iterator begin() const { return {t_, first_}; }
  iterator end() const { return {t_, first_ + count_}; }

 private:
  const detail::Tables* t_ = nullptr;
  int32_t first_ = 0;
  int32_t count_ = 0;
};

class Combinator {
 public:
  Combinator() = default;
  Combinator(const detail::Tables* tables, int32_t index) : t_(tables), i_(index) {}
  explicit operator bool() const { return t_ != nullptr && i_ >= 0; }
  bool operator==(const Combinator&) const = default;
  int32_t index() const { return i_; }  // in the tables' combinators
  const detail::Tables* tables() const { return t_; }

  std::string_view name() const;  // "users.getUsers", "user", "inputPeerSelf"
  uint32_t id() const;
  Records<Param> params() const;
  std::string_view resultType() const;  // "Vector<User>", "User", "Bool", "X"
  bool isFunction() const;
  int typeId() const;  // the interned resultType (constructors), -1 for functions
  Param FindParam(std::string_view field) const;  // false when absent
  int ParamIndex(std::string_view field) const;   // -1 when absent

 private:
  const detail::Tables* t_ = nullptr;
  int32_t i_ = -1;
};

class ParsedSchema;

// Besides the files' definitions the schema holds what every codec knows by hand (builtin.tl):
// boolFalse, boolTrue, true, null, error, rpc_result, gzip_packed, and msg_container whose bare
// element is named mtproto.message here (the API schema has its own `message`).
class Schema {
 public:
  // The layer-200 API schema plus the service schema: constant tables generated from the schema
  // files at build time, read in place (nothing is parsed or set up at run time).
  static const Schema& Get();
  // Parses schema texts (used by the table generator and by tests). `builtinText` holds the
  // hand-encoded definitions, which the schema files show only in comments.
  static Result<ParsedSchema> Parse(std::string_view apiText, std::string_view mtprotoText,
                                    std::string_view builtinText = {});

  Combinator ById(uint32_t id) const;            // constructors only
  Combinator FunctionById(uint32_t id) const;    // functions only
  Combinator ByName(std::string_view name) const;  // constructors and functions
  Records<Combinator> All() const;
  static constexpr int kLayer = 200;

  const detail::Tables& tables() const { return *t_; }
  constexpr explicit Schema(const detail::Tables* tables) : t_(tables) {}

 private:
  const detail::Tables* t_;
};

// A schema parsed at run time: it owns the tables it views (its records are valid while it lives).
class ParsedSchema : public Schema {
 public:
  struct Storage;
  explicit ParsedSchema(std::shared_ptr<const Storage> storage);

 private:
  std::shared_ptr<const Storage> storage_;
};

// ---- Values -------------------------------------------------------------------------------

class Object;
using ObjectPtr = std::shared_ptr<const Object>;
struct Value;
using Vector = std::vector<Value>;

// One TL value. int128/int256/string/bytes are all held as bytes. `true` flag fields and Bool
// are bool. An absent optional field is monostate.
struct Value {
  std::variant<std::monostate, bool, int32_t, int64_t, double, Bytes, ObjectPtr, Vector> v;

  Value() = default;
  Value(bool b) : v(b) {}                       // NOLINT
  Value(int32_t i) : v(i) {}                    // NOLINT
  Value(int64_t i) : v(i) {}                    // NOLINT
  Value(double d) : v(d) {}                     // NOLINT
  Value(Bytes s) : v(std::move(s)) {}           // NOLINT
  Value(const char* s) : v(Bytes(s)) {}         // NOLINT
  Value(std::string_view s) : v(Bytes(s)) {}    // NOLINT
  Value(ObjectPtr o) : v(std::move(o)) {}       // NOLINT
  Value(Object o);                              // NOLINT  wraps in a shared pointer
  Value(Vector vec) : v(std::move(vec)) {}      // NOLINT

  bool IsAbsent() const { return v.index() == 0; }
  const ObjectPtr* AsObject() const { return std::get_if<ObjectPtr>(&v); }
  const Vector* AsVector() const { return std::get_if<Vector>(&v); }
  const Bytes* AsBytes() const { return std::get_if<Bytes>(&v); }
  // The dump form Object::Dump writes: name{field:value ...}.
  std::string Dump() const;
};

class Object {
 public:
  Object() = default;
  // Builds an empty object of the named constructor or function. An unknown name gives an
  // object with no combinator, which Encode rejects.
  explicit Object(std::string_view name);
  explicit Object(Combinator c);

  // Sets a field by schema name; flags words are never set by hand. Chainable.
  Object& Set(std::string_view field, Value value);

  Combinator combinator() const { return c_; }
  std::string_view Name() const;   // TL name, "" when unknown
  bool Is(std::string_view name) const { return Name() == name; }
  uint32_t Id() const;
  std::string TypeName() const;    // the TL name, e.g. "auth.sentCode"
  // Every field by name, e.g. auth.sentCode{flags:0 type:auth.sentCodeTypeSms{length:5} ...}
  std::string Dump() const;

  // Field access by schema name. A missing or absent field yields the zero value.
  bool Has(std::string_view field) const;            // present (optional field set)
  const Value* Get(std::string_view field) const;    // nullptr when unknown or absent
  int32_t Int(std::string_view field) const;
  int64_t Long(std::string_view field) const;
  double Double(std::string_view field) const;
  bool Bool(std::string_view field) const;           // Bool fields and flags.N?true fields
  const Bytes& Str(std::string_view field) const;    // string, bytes, int128, int256
  ObjectPtr Obj(std::string_view field) const;       // nullptr when absent
  const Vector& Vec(std::string_view field) const;   // empty when absent

  // Fields in schema order (flags words included, holding the value read or computed).
  const std::vector<Value>& fields() const { return fields_; }

 private:
  Combinator c_;
  std::vector<Value> fields_;
  std::shared_ptr<const std::string> problem_;  // unknown name or field; Encode reports it
  friend class Decoder;
  friend class Encoder;
};

// ---- Codec --------------------------------------------------------------------------------

// Boxed encoding of an object (constructor id then fields; flags computed). A field that was not
// set is written as zero, empty, boolFalse or an empty vector; an unset object field is an error.
// A field of type !X or Object may hold a request serialized beforehand, as Bytes.
Result<Bytes> Encode(const Object& obj);
// Encoding of a value against a type expression such as "Vector<InputUser>" or "long".
Result<Bytes> EncodeAs(const Value& value, std::string_view type);

struct DecodeLimits {
  int maxDepth = 64;
  size_t maxInflated = 64u << 20;   // gzip_packed output cap
  // What the decoded value may take in memory, as the decoder counts it (the value slots of
  // objects and vectors, objects, byte strings). A decoded object costs some 40 times its
  // encoding; the largest answers the tools ask for (a full contact list) stay far below this.
  size_t maxDecoded = 64u << 20;
};

// Decodes one value of the given type ("Object" for any boxed object, "Vector<User>",
// "Bool", "Vector<long>", ...). gzip_packed is unpacked transparently wherever a boxed value
// may stand. When `consumed` is null the whole input must be used; otherwise the number of
// bytes read is stored. Malformed input (truncation, unknown ids, oversize lengths, absurd
// counts, excessive nesting) gives an error, never a crash; a value that would take more than
// maxDecoded bytes fails with "decode <type>: decoded value exceeds <n> MiB". Bool values decode to bool wherever
// they stand; where Object or !X stands a request (function) is accepted too, and a vector is
// read as a vector of boxed values. A container message body that does not decode is kept as
// its bytes.
Result<Value> Decode(BytesView data, std::string_view type = "Object", size_t* consumed = nullptr,
                     const DecodeLimits& limits = {});
// Decode(...) of a boxed object.
Result<ObjectPtr> DecodeObject(BytesView data, size_t* consumed = nullptr);

// ---- Primitive writer/reader (for hand-encoded service messages) -----------------------------

class Writer {
 public:
  void Int(int32_t v);
  void UInt(uint32_t v);
  void Long(int64_t v);
  void Double(double v);
  void Raw(BytesView b);
  void String(BytesView b);  // TL string/bytes with length prefix and padding (at most 2^24-1 bytes)
  Bytes& buffer() { return buf_; }
  Bytes Take() { return std::move(buf_); }

 private:
  Bytes buf_;
};

class Reader {
 public:
  explicit Reader(BytesView data) : data_(data) {}
  Result<int32_t> Int();
  Result<uint32_t> UInt();
  Result<int64_t> Long();
  Result<double> Double();
  Result<Bytes> Raw(size_t n);
  Result<Bytes> String();
  size_t Remaining() const { return data_.size() - pos_; }
  size_t Position() const { return pos_; }
  BytesView Rest() const { return data_.substr(pos_); }

 private:
  BytesView data_;
  size_t pos_ = 0;
};

}  // namespace qp::tl
