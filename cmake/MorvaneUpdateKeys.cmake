# Update keys that no build may trust: their secret halves were once published. Each entry is
# "<key id>:<Ed25519 public key>", both as hex of the key's bytes in file order (minisign shows
# the id reversed: b6343c74cff72449 is its key 4924F7CF743C34B6). The updater is compiled with
# the same list and refuses these keys when it reads its own.
set(MORVANE_REVOKED_UPDATE_KEYS
    "b6343c74cff72449:43420efc4b14ba0a2c7566eee81705c2dc479818c1dffff0d2895fd1fa5f3546")

# Decodes base64 text into the hex of its bytes; empty when it is not base64.
function(_morvane_base64_hex text out)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/morvane-update-key)
  if(CMAKE_SCRIPT_MODE_FILE)
    set(work ${CMAKE_CURRENT_BINARY_DIR}/morvane-update-key-script)
  endif()
  file(MAKE_DIRECTORY ${work})
  file(WRITE ${work}/in.txt "${text}")
  execute_process(COMMAND base64 -d INPUT_FILE ${work}/in.txt OUTPUT_FILE ${work}/out.bin
                  RESULT_VARIABLE failed ERROR_QUIET)
  set(hex "")
  if(NOT failed)
    file(READ ${work}/out.bin hex HEX)
  endif()
  file(REMOVE_RECURSE ${work})
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()

# Stops the configuration when `value` (a MORVANE_UPDATE_PUBKEY setting: the base64 of the key
# line's bytes, or of a whole public key file) names a revoked key, by id or by key.
function(morvane_refuse_revoked_update_key value)
  string(STRIP "${value}" value)
  if(value STREQUAL "")
    return()
  endif()
  _morvane_base64_hex("${value}" hex)
  set(candidates "${hex}")
  if(NOT hex MATCHES "^4564")  # not "Ed...": the base64 of a whole key file
    # The key file's text, as hex: its lines split at 0a, each line base64 again.
    string(REPLACE "0a" ";" lines "${hex}")
    set(candidates "")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "0d$" "" line "${line}")
      if(line STREQUAL "")
        continue()
      endif()
      string(LENGTH "${line}" n)
      math(EXPR odd "${n} % 2")
      if(odd)
        continue()
      endif()
      # Back from hex to text, two digits at a time.
      set(text "")
      math(EXPR last "${n} - 2")
      foreach(at RANGE 0 ${last} 2)
        string(SUBSTRING "${line}" ${at} 2 byte)
        math(EXPR code "0x${byte}" OUTPUT_FORMAT DECIMAL)
        string(ASCII ${code} c)
        string(APPEND text "${c}")
      endforeach()
      if(text MATCHES "^untrusted comment:")
        continue()
      endif()
      _morvane_base64_hex("${text}" decoded)
      list(APPEND candidates "${decoded}")
    endforeach()
  endif()
  foreach(key IN LISTS candidates)
    string(LENGTH "${key}" n)
    if(NOT n EQUAL 84 OR NOT key MATCHES "^4564")
      continue()
    endif()
    string(SUBSTRING "${key}" 4 16 id)
    string(SUBSTRING "${key}" 20 64 public)
    foreach(entry IN LISTS MORVANE_REVOKED_UPDATE_KEYS)
      string(REPLACE ":" ";" parts "${entry}")
      list(GET parts 0 revoked_id)
      list(GET parts 1 revoked_public)
      if(id STREQUAL revoked_id OR public STREQUAL revoked_public)
        message(FATAL_ERROR "MORVANE_UPDATE_PUBKEY names a revoked update key (its secret was published): "
                            "generate a new key pair and configure its public key")
      endif()
    endforeach()
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  # cmake -DKEY=<setting> -P MorvaneUpdateKeys.cmake: the configure-time check on its own.
  morvane_refuse_revoked_update_key("${KEY}")
  message(STATUS "update key accepted")
endif()
