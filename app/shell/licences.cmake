# The licence texts the about box lists, in the resource folder's "licences" and
# "fonts-licences": each file is named "{Display_Name}__{licence}.txt" (underscores in the name
# read as blanks). Libraries the program links take Debian's copyright file of their package
# (listed here; an entry whose source is not installed here is left out). What the front-end's
# build ships, its npm packages and its fonts, is written from the build's own lists when the
# front-end is built (tools/bundle_licences.py), so the list follows the bundle.
set(MORVANE_LICENCE_SOURCES
  "Boost__BSL-1.0|/usr/share/doc/libboost1.81-dev/copyright"
  "OpenSSL__Apache-2.0|/usr/share/doc/libssl3/copyright"
  "SQLite__public_domain|/usr/share/doc/libsqlite3-0/copyright"
  "curl__curl|/usr/share/doc/libcurl4/copyright"
  "nghttp2__MIT|/usr/share/doc/libnghttp2-14/copyright"
  "GMime__LGPL-2.1-or-later|/usr/share/doc/libgmime-3.0-0/copyright"
  "gumbo__Apache-2.0|/usr/share/doc/libgumbo1/copyright"
  "PCRE2__BSD-3-Clause|/usr/share/doc/libpcre2-8-0/copyright"
  "ICU__Unicode|/usr/share/doc/libicu72/copyright"
  "date__MIT|/usr/share/doc/libhowardhinnant-date-dev/copyright"
  "oneTBB__Apache-2.0|/usr/share/doc/libtbb12/copyright"
  "Brotli__MIT|/usr/share/doc/libbrotli1/copyright"
  "libsodium__ISC|/usr/share/doc/libsodium23/copyright"
  "GLib__LGPL-2.1-or-later|/usr/share/doc/libglib2.0-0/copyright"
  "GTK__LGPL-2.1-or-later|/usr/share/doc/libgtk-3-0/copyright"
  "WebKitGTK__LGPL-2.1_and_BSD|/usr/share/doc/libwebkit2gtk-4.1-0/copyright"
  "libsoup__LGPL-2.1-or-later|/usr/share/doc/libsoup-3.0-0/copyright"
  "libsecret__LGPL-2.1-or-later|/usr/share/doc/libsecret-1-0/copyright"
  "libayatana-appindicator__LGPL-3.0|/usr/share/doc/libayatana-appindicator3-1/copyright"
  "libayatana-indicator__GPL-3.0|/usr/share/doc/libayatana-indicator3-7/copyright"
  "libdbusmenu__LGPL-3.0|/usr/share/doc/libdbusmenu-glib4/copyright"
  "fmt__MIT|/usr/share/doc/libfmt9/copyright"
  "JSON_for_Modern_C++__MIT|/usr/share/doc/nlohmann-json3-dev/copyright"
  "zlib__Zlib|/usr/share/doc/zlib1g/copyright")
# The emoji pack's images (from the npm package @iconify-json/noto, which ships no licence file).
set(MORVANE_FONT_LICENCE_SOURCES
  "Noto_Emoji__Apache-2.0|/usr/share/common-licenses/Apache-2.0")

function(morvane_licence_files folder)
  foreach(entry ${ARGN})
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 stem)
    list(GET parts 1 source)
    if(EXISTS "${source}")
      configure_file("${source}" "${MORVANE_SHARE_DIR}/${folder}/${stem}.txt" COPYONLY)
    endif()
  endforeach()
endfunction()

morvane_licence_files(licences ${MORVANE_LICENCE_SOURCES})
morvane_licence_files(fonts-licences ${MORVANE_FONT_LICENCE_SOURCES})

if(TARGET ui_dist)
  set(MORVANE_BUNDLE_LICENCES_STAMP ${CMAKE_CURRENT_BINARY_DIR}/bundle_licences.stamp)
  add_custom_command(
    OUTPUT ${MORVANE_BUNDLE_LICENCES_STAMP}
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tools/bundle_licences.py
            --ui ${PROJECT_SOURCE_DIR}/app/ui --share ${MORVANE_SHARE_DIR}
    COMMAND ${CMAKE_COMMAND} -E touch ${MORVANE_BUNDLE_LICENCES_STAMP}
    DEPENDS ${CMAKE_BINARY_DIR}/app/ui/ui_dist.stamp ${CMAKE_CURRENT_SOURCE_DIR}/tools/bundle_licences.py
    COMMENT "Writing the licence texts of the front-end's bundle"
    VERBATIM)
  add_custom_target(bundle_licences ALL DEPENDS ${MORVANE_BUNDLE_LICENCES_STAMP})
  add_dependencies(bundle_licences ui_dist)
endif()
install(DIRECTORY ${MORVANE_SHARE_DIR}/licences ${MORVANE_SHARE_DIR}/fonts-licences
        DESTINATION ${CMAKE_INSTALL_DATADIR}/morvane)
