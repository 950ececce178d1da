# The file-name rules: every name they give is safe, whatever bytes come in.
quillaret_fuzzer(filename_fuzzer SOURCES ${CMAKE_CURRENT_LIST_DIR}/filename_fuzzer.cpp LIBS quillaret_filenames)
