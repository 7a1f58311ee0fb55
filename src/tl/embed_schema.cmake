# cmake -DAPI=<api.tl> -DMTPROTO=<mtproto.tl> -DOUT=<file.cpp> -P embed_schema.cmake
# Writes the two schema texts as NUL-terminated char arrays (no string-literal length limits).
function(embed var path out)
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" n)
  math(EXPR size "${n} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
  # One initializer line per schema line.
  string(REPLACE "'\\x0a'," "'\\x0a',\n" body "${body}")
  set(${out} "extern const char ${var}[];\nextern const unsigned long ${var}Size;\nconst char ${var}[] = {\n${body}0};\nconst unsigned long ${var}Size = ${size};\n" PARENT_SCOPE)
endfunction()

embed(kApiSchemaText ${API} api)
embed(kMtprotoSchemaText ${MTPROTO} mtproto)
set(text "// Generated from api.tl and mtproto.tl; do not edit.\nnamespace qp::tl::embedded {\n${api}${mtproto}}  // namespace qp::tl::embedded\n")
file(WRITE ${OUT}.tmp "${text}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
