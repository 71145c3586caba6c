# launcher_windows_platform(<target>)
# What a target holding src/platform/windows.cpp needs: the wide-character API, the
# oldest Windows it may call into (7, the oldest the executable's manifest declares),
# and the system libraries it uses (CommandLineToArgvW, the file owner check).
function(launcher_windows_platform target)
  target_compile_definitions(${target} PUBLIC UNICODE _UNICODE _WIN32_WINNT=0x0601 WINVER=0x0601)
  target_link_libraries(${target} PUBLIC shell32 advapi32)
endfunction()
