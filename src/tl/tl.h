// TL: Telegram's type language. One codec driven by the schema of api.tl (layer 200) and
// mtproto.tl, both compiled into constant tables at build time. Objects are dynamic: a decoded
// object knows its combinator, so TypeName() gives its TL name and Dump() a readable field
// dump. Encoding writes the fields a caller set; flags words are computed from which optional
// fields are present.
//
// This header is the contract the rest of the program codes against.
//
// Names in code. TL names and field names are written as string literals directly in the calls
// that take them, so that a unit test (src/tl/names_test.cpp) can check every one against the
// schema: Object("name"), Schema::ByName("name"), obj.Is("name"), obj.Name() == "name",
// obj.TypeName() == "name", and the field calls .Set("field", v) and .Int("field"), .Long,
// .Double, .Bool, .Str, .Obj, .Vec, .Has, .Get (through "." or "->"). In a chain
// Object("x").Set("f", ...) the field must belong to x. The test scans src/tl, src/mtproto,
// src/telegram, src/tools and sandbox/; a line that uses these call forms for something else, or
// a wrong name on purpose, carries the comment "tl-names: skip".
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
struct TypeNode;  // a type expression compiled for the codec
}  // namespace detail

// ---- Schema -------------------------------------------------------------------------------

struct TypeRef {
  std::string_view name;   // "int", "long", "string", "bytes", "Bool", "true", "#", "int128",
                           // "int256", "double", "Vector", "vector", "InputPeer", "%Message",
                           // "X" (for !X), "Object" ...
  bool bare = false;       // lower-case name or %-prefixed
  const TypeRef* element = nullptr;  // element type of Vector<...>/vector<...>
  bool isGeneric = false;  // !X
};

// Schema records are plain views: into the program's schema, expanded on first use from constant
// tables, or into a parsed schema that owns them.
struct Param {
  std::string_view name;
  TypeRef type;
  int flagsParam = -1;     // index of the flags word that governs this field, -1 when none
  int flagBit = -1;
  bool isFlagsWord = false;  // a "#" field (flags, flags2, ...)
  const detail::TypeNode* node = nullptr;  // codec's compiled form of `type`
};

struct Combinator {
  std::string_view name;   // "users.getUsers", "user", "inputPeerSelf"
  uint32_t id = 0;
  std::span<const Param> params;
  std::string_view resultType;  // "Vector<User>", "User", "Bool", "X"
  bool isFunction = false;
  int typeId = -1;         // codec's interned resultType (constructors)
  const Param* FindParam(std::string_view field) const;  // nullptr when absent
  int ParamIndex(std::string_view field) const;          // -1 when absent
};

// Besides the files' definitions the schema holds what every codec knows by hand (builtin.tl):
// boolFalse, boolTrue, true, null, error, rpc_result, gzip_packed, and msg_container whose bare
// element is named mtproto.message here (the API schema has its own `message`).
class Schema {
 public:
  // The layer-200 API schema plus the service schema, from constant tables generated from the
  // schema files at build time: nothing is parsed at run time, and the records are set up on the
  // first call.
  static const Schema& Get();
  // Parses schema texts (used by the table generator and by tests). `builtinText` holds the
  // hand-encoded definitions, which the schema files show only in comments.
  static Result<Schema> Parse(std::string_view apiText, std::string_view mtprotoText,
                              std::string_view builtinText = {});

  const Combinator* ById(uint32_t id) const;           // constructors only
  const Combinator* FunctionById(uint32_t id) const;   // functions only
  const Combinator* ByName(std::string_view name) const;  // constructors and functions
  std::span<const Combinator> All() const;
  static constexpr int kLayer = 200;

  struct Impl;
  std::shared_ptr<const Impl> impl_;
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
  explicit Object(const Combinator* c);

  // Sets a field by schema name; flags words are never set by hand. Chainable.
  Object& Set(std::string_view field, Value value);

  const Combinator* combinator() const { return c_; }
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
  const Combinator* c_ = nullptr;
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

// Inflates a gzip/zlib stream with an output cap.
Result<Bytes> Gunzip(BytesView data, size_t maxOut);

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
