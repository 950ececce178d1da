# The strict base64 decoder: never reads out of bounds, the vector and scalar loops agree, and a
# successful decode re-encodes to the same text.
quillaret_fuzzer(base64_fuzzer SOURCES ${CMAKE_CURRENT_LIST_DIR}/base64_fuzzer.cpp LIBS quillaret_base64)
