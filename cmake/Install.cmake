# What `cmake --install` puts on a Linux system, under CMAKE_INSTALL_PREFIX: the updater and the
# simulated player's tool in bin, and the rule that gives the user at the desktop access to a
# player in recovery mode where udev reads the rules of installed packages.
include(GNUInstallDirs)

set(KRVX_INSTALL_UDEVRULESDIR "lib/udev/rules.d" CACHE STRING
    "Folder of the recovery-access udev rule (relative paths are under the prefix)")

if(TARGET krvx-updater)
    install(TARGETS krvx-updater RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(TARGETS krvx-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The rule the program itself installs on this platform's default system classification, under
# the name it looks for; the two rule files grant the same access.
set(krvx_udev_rule ${PROJECT_SOURCE_DIR}/res/KRVXRECVRESTYPE/163.007F.rules)
if(EXISTS ${krvx_udev_rule})
    install(FILES ${krvx_udev_rule} DESTINATION ${KRVX_INSTALL_UDEVRULESDIR}
            RENAME 70-krmp3recx64.rules)
endif()
