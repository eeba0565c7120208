cmake_minimum_required(VERSION 3.25)
# Configuring with a revoked update key stops; any other key (or none) configures.
# Run as: cmake -DMODULE=<cmake/MorvaneUpdateKeys.cmake> -P revoked_keys_test.cmake
set(revoked "RWS2NDx0z/ckSUNCDvxLFLoKLHVm7ugXBcLcR5gYwd//8NKJX9H6XzVG")
# The base64 of the whole public key file of that key.
set(revoked_file
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDkyNEY3Q0Y3NDNDMzRCNgpSV1MyTkR4MHovY2tTVU5DRHZ4TEZMb0tMSFZtN3VnWEJjTGNSNWdZd2QvLzhOS0pYOUg2WHpWRwo=")
set(cases
    "revoked key line|${revoked}|refused"
    "revoked key file|${revoked_file}|refused"
    "revoked key under another id|RWS3NDx0z/ckSUNCDvxLFLoKLHVm7ugXBcLcR5gYwd//8NKJX9H6XzVG|refused"
    "revoked id on another key|RWS2NDx0z/ckSUNCDvxLFLoKLHVn7ugXBcLcR5gYwd//8NKJX9H6XzVG|refused"
    "another key|RWRwsMct6HS//Z0UcreKY7XybuIMt29MNLuYqhTKihXKQ9Qo2GsCjgzQ|accepted"
    "no key||accepted")
set(failures 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 name)
  list(GET parts 1 key)
  list(GET parts 2 expected)
  execute_process(COMMAND ${CMAKE_COMMAND} "-DKEY=${key}" -P ${MODULE}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc EQUAL 0)
    set(got accepted)
  elseif(err MATCHES "revoked update key")
    set(got refused)
  else()
    set(got "failed: ${err}")
  endif()
  if(NOT got STREQUAL expected)
    message(SEND_ERROR "${name}: ${got}, expected ${expected}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
