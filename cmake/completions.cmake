# The shell completions of burrowgate (bash, zsh and fish), made at build time
# from the command line's option table by bgt-completions, a small program of
# the build that is not installed, and installed where each shell looks for
# completions that come with a package.
include(GNUInstallDirs)

add_executable(bgt-completions ${CMAKE_SOURCE_DIR}/tools/completions.cpp)
target_link_libraries(bgt-completions PRIVATE bgt_args)

set(_bgt_completions_dir ${CMAKE_BINARY_DIR}/completions)
set(_bgt_completions
    ${_bgt_completions_dir}/burrowgate.bash
    ${_bgt_completions_dir}/_burrowgate
    ${_bgt_completions_dir}/burrowgate.fish)
add_custom_command(
  OUTPUT ${_bgt_completions}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_bgt_completions_dir}
  COMMAND bgt-completions bash ${_bgt_completions_dir}/burrowgate.bash
  COMMAND bgt-completions zsh ${_bgt_completions_dir}/_burrowgate
  COMMAND bgt-completions fish ${_bgt_completions_dir}/burrowgate.fish
  DEPENDS bgt-completions
  COMMENT "Making the shell completions from the option table"
  VERBATIM)
add_custom_target(bgt_completions ALL DEPENDS ${_bgt_completions})

install(FILES ${_bgt_completions_dir}/burrowgate.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME burrowgate
        COMPONENT burrowgate)
install(FILES ${_bgt_completions_dir}/_burrowgate
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions
        COMPONENT burrowgate)
install(FILES ${_bgt_completions_dir}/burrowgate.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d
        COMPONENT burrowgate)
