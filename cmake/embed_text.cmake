# Writes OUTPUT, a C++ source defining `const std::string_view NAMESPACE::NAME` as the text of
# INPUT, so that the binary carries the file and nothing reads it at run time.
file(READ ${INPUT} text)
string(LENGTH "${text}" n)
if(n EQUAL 0)
  message(FATAL_ERROR "${INPUT} is empty")
endif()
# Chunked: a single literal of this size trips some compilers' limits.
set(body "")
set(pos 0)
while(pos LESS n)
  string(SUBSTRING "${text}" ${pos} 16000 chunk)
  string(APPEND body "R\"zorvane_embed(${chunk})zorvane_embed\"\n")
  math(EXPR pos "${pos} + 16000")
endwhile()
file(WRITE ${OUTPUT} "// Generated from ${INPUT}.\n#include <string_view>\nnamespace ${NAMESPACE} {\nextern const std::string_view ${NAME};\nconst std::string_view ${NAME} =\n${body};\n}  // namespace ${NAMESPACE}\n")
