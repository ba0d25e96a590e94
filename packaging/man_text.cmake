# Turns the man page into the plain text manual of the Windows package:
#   cmake -DGROFF=... -DIN=welpo.1 -DOUT=welpo.txt -P man_text.cmake
# ASCII without overstriking (the page read as UTF-8, each character as
# groff's ASCII device writes it: a dash as "--"), one long page, no
# hyphenation, blank lines squeezed, CR LF line ends: what Notepad and
# `type` show as it is meant.
# groff puts only what the page says into it (its date is the page's own),
# so the same page gives the same bytes.
execute_process(
  COMMAND "${GROFF}" -k -Kutf-8 -man -Tascii -rcR=1 -rHY=0 -P-cbou "${IN}"
  OUTPUT_VARIABLE text ERROR_VARIABLE warnings RESULT_VARIABLE result)
if(warnings)
  message(WARNING "groff on ${IN}:\n${warnings}")
endif()
if(NOT result EQUAL 0)
  message(FATAL_ERROR "groff could not format ${IN}: ${result}")
endif()
string(REGEX REPLACE "\n\n\n+" "\n\n" text "${text}")
string(STRIP "${text}" text)
if(text STREQUAL "")
  message(FATAL_ERROR "groff made nothing of ${IN}")
endif()
string(REPLACE "\n" "\r\n" text "${text}\n")
file(WRITE "${OUT}" "${text}")
