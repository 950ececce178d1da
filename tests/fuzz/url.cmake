# The URL parser: a serialised URL parses again to the same serialisation and the same
# components, the serialisation is printable ASCII, the setters given a URL's own components
# change nothing, redaction never shows query or fragment text, and domain to ASCII is
# idempotent. Seeds are written into the corpus at configure time, each behind the byte "7",
# which selects no base.
quillaret_fuzzer(url_fuzzer SOURCES ${CMAKE_CURRENT_LIST_DIR}/url_fuzzer.cpp LIBS quillaret_url)
set(_url_seeds
  "https://user:pass@app.quillaret.example:8443/a/b%20c/../d?x=1&y=2#frag"
  "quillaret://open?path=%2Freports%3Fweek%3D1"
  "http://[::ffff:192.168.0.1]:80/"
  "http://0x7f.0.0.1/"
  "https://münchen.example/ä?ö#ü"
  "file:///C:/x/../y"
  "file://localhost/etc/passwd"
  "data:text/plain,SGVsbG8=#x"
  "web+demo:/.//not-a-host/"
  "mailto:a@b.example?subject=x"
  "data:text/html,a  ?q #f"
  "sc://h/a^b/^?c^#^"
  "../..//x?y#z"
  "\\\\server\\share")
set(_i 0)
foreach(_seed IN LISTS _url_seeds)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/url_fuzzer-corpus/seed-${_i} "7${_seed}")
  math(EXPR _i "${_i} + 1")
endforeach()
