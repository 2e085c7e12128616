# The Python module as it installs (cmake/install.cmake includes this): the
# package in Debian's folder for Python 3 modules, lib/python3/dist-packages/
# defocara/, three folders below lib/defocara/ where the extension finds the
# effect module, in the component "python" (the python3-defocara package).
# Its documents are the command's, which it depends on (a link, as the -dbg
# package's).
set(DEFOCARA_PYTHON_INSTALLDIR lib/python3/dist-packages/defocara)
defocara_install_binary(defocara_python ${DEFOCARA_PYTHON_INSTALLDIR} MODULE python)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/defocara/__init__.py ${CMAKE_CURRENT_LIST_DIR}/defocara/__init__.pyi
              ${CMAKE_CURRENT_LIST_DIR}/defocara/py.typed
        DESTINATION ${DEFOCARA_PYTHON_INSTALLDIR} COMPONENT python)
install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/doc\")
file(CREATE_LINK defocara \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/doc/python3-defocara\" SYMBOLIC)"
        COMPONENT python)
