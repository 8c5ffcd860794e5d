# The Windows program is one .exe that needs only DLLs every Windows has:
# the C++ and GCC runtimes and winpthread are linked into it. The subsystem
# version stays the linker's, so older Windows still start it.
set(SCANLOG_STATIC_RUNTIME -static -static-libgcc -static-libstdc++)
# No link time in the PE header, so that two builds of one commit give the
# same scanlog.exe.
target_link_options(scanlog PRIVATE ${SCANLOG_STATIC_RUNTIME} -mconsole -Wl,--no-insert-timestamp)
# The release program carries no debug sections: the ones there come from the
# runtime's start-up code, not from scanlog, and only make the file bigger.
target_link_options(scanlog PRIVATE $<$<NOT:$<CONFIG:Debug,RelWithDebInfo>>:-Wl,--strip-debug>)
# The test programs too: under wine there are no mingw runtime DLLs to find.
add_link_options(${SCANLOG_STATIC_RUNTIME})
