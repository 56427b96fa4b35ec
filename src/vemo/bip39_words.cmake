# Compiles the BIP39 English word list (src/vemo/data/bip39_english.txt, public data) into
# tarnwick_app: at configure time the 2048 lines become a generated source holding one
# sorted array. Editing the list re-runs the configuration; a list of any other size, or out
# of order, stops it, since recovery phrases depend on every word's position.
set(_bip39_list "${CMAKE_CURRENT_LIST_DIR}/data/bip39_english.txt")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_bip39_list}")
file(STRINGS "${_bip39_list}" _bip39_words)
list(LENGTH _bip39_words _bip39_count)
if(NOT _bip39_count EQUAL 2048)
  message(FATAL_ERROR "${_bip39_list}: ${_bip39_count} words, expected 2048")
endif()
set(_bip39_sorted ${_bip39_words})
list(SORT _bip39_sorted)
if(NOT _bip39_sorted STREQUAL _bip39_words)
  message(FATAL_ERROR "${_bip39_list}: the words are not in sorted order")
endif()
set(_bip39_body "")
foreach(_word IN LISTS _bip39_words)
  if(NOT _word MATCHES "^[a-z]+$")
    message(FATAL_ERROR "${_bip39_list}: unexpected word '${_word}'")
  endif()
  string(APPEND _bip39_body "    \"${_word}\",\n")
endforeach()
file(CONFIGURE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/generated/bip39_english_words.cpp"
     CONTENT "// Generated from src/vemo/data/bip39_english.txt by src/vemo/bip39_words.cmake.
#include \"src/vemo/bip39.hpp\"

namespace vemo::bip39 {

const std::array<std::string_view, kWordCount> kEnglishWords = {
@_bip39_body@};

}  // namespace vemo::bip39
" @ONLY)
target_sources(tarnwick_app PRIVATE "${CMAKE_CURRENT_BINARY_DIR}/generated/bip39_english_words.cpp")
