# What an install puts beside the two programs (icons, AppStream metadata, manual
# pages, copyright and changelog), and the Debian package that scripts/package.sh
# makes from it with CPack. The version is the project's, the one --version prints.

set(DEDERU_RELEASE_DATE 2026-12-13)  # the day PROJECT_VERSION was released
set(DEDERU_HOMEPAGE "https://www.tarvolin.de/dederu/")
set(DEDERU_PACKAGE_MAINTAINER "Tarvolin Dederu maintainers <dederu@tarvolin.de>")
option(DEDERU_MAN_PAGE "Write the manual page from the program's --help (needs help2man)" OFF)

set(PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
set(DOC_DIR share/doc/tarvolin-dederu)
file(MAKE_DIRECTORY ${PACKAGING_OUT})

# Dates in the generated files come from the release, not from the build, so that the
# same sources give the same package.
execute_process(COMMAND date -u -d "${DEDERU_RELEASE_DATE} 12:00" +%s
                OUTPUT_VARIABLE release_epoch OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND env LC_ALL=C date -u -R -d "@${release_epoch}"
                OUTPUT_VARIABLE DEDERU_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)

install(TARGETS tarvolin-invoke RUNTIME DESTINATION bin)

# The 512 x 512 icon is installed beside the window's sources; these are its smaller sizes.
foreach(size 16 22 24 32 48 64 128 256)
  install(FILES ${PACKAGING_DIR}/icons/${size}x${size}/de.tarvolin.Dederu.png
          DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()

configure_file(${PACKAGING_DIR}/de.tarvolin.Dederu.metainfo.xml.in
               ${PACKAGING_OUT}/de.tarvolin.Dederu.metainfo.xml @ONLY)
install(FILES ${PACKAGING_OUT}/de.tarvolin.Dederu.metainfo.xml DESTINATION share/metainfo)

configure_file(${PACKAGING_DIR}/changelog.in ${PACKAGING_OUT}/changelog @ONLY)
install(FILES ${PACKAGING_DIR}/copyright DESTINATION ${DOC_DIR})

# Compressed as Debian wants them: best compression, no name or time stamp inside.
set(compressed ${PACKAGING_OUT}/changelog.gz ${PACKAGING_OUT}/tarvolin-invoke.1.gz)
add_custom_command(OUTPUT ${PACKAGING_OUT}/changelog.gz
                   COMMAND gzip -9n -c ${PACKAGING_OUT}/changelog > ${PACKAGING_OUT}/changelog.gz
                   DEPENDS ${PACKAGING_OUT}/changelog)
add_custom_command(OUTPUT ${PACKAGING_OUT}/tarvolin-invoke.1.gz
                   COMMAND gzip -9n -c ${PACKAGING_DIR}/tarvolin-invoke.1 > ${PACKAGING_OUT}/tarvolin-invoke.1.gz
                   DEPENDS ${PACKAGING_DIR}/tarvolin-invoke.1)
install(FILES ${PACKAGING_OUT}/changelog.gz DESTINATION ${DOC_DIR})
install(FILES ${PACKAGING_OUT}/tarvolin-invoke.1.gz DESTINATION share/man/man1)

if(DEDERU_MAN_PAGE)
  find_program(HELP2MAN help2man REQUIRED)
  set(man_page ${PACKAGING_OUT}/tarvolin-dederu.1)
  add_custom_command(
    OUTPUT ${man_page}.gz
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${release_epoch} LC_ALL=C.UTF-8
            ${HELP2MAN} --no-info --no-discard-stderr
            --name "import DICOM studies from DLX links and media and pass them on"
            --include ${PACKAGING_DIR}/tarvolin-dederu.h2m --output ${man_page} $<TARGET_FILE:tarvolin-dederu>
    COMMAND gzip -9n -f ${man_page}
    DEPENDS tarvolin-dederu ${PACKAGING_DIR}/tarvolin-dederu.h2m
    COMMENT "Writing the manual page from tarvolin-dederu --help"
    VERBATIM)
  list(APPEND compressed ${man_page}.gz)
  install(FILES ${man_page}.gz DESTINATION share/man/man1)
endif()
add_custom_target(dederu_install_docs ALL DEPENDS ${compressed})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvolin-dederu)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Tarvolin)
set(CPACK_PACKAGE_CONTACT ${DEDERU_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_HOMEPAGE_URL ${DEDERU_HOMEPAGE})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: worked out by dpkg-shlibdeps from the libraries the programs link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "import DICOM studies from DLX links and media and pass them on
Tarvolin Dederu brings imaging studies from where they are handed over to
where a radiology practice keeps them. Studies come from DLX web links,
downloaded as ZIP containers, or from a CD, a USB stick or any folder; they
go to the practice's web portal, a local folder, or a PACS node by DICOM
C-STORE.

The program is one window with a German page that drives every workflow.
Started with study UIDs and without --gui, it opens no window: it signs in
to the portal and prints an access token for those studies.

tarvolin-invoke runs one command of the page from the shell, for support
and scripting.")
include(CPack)
