# What `cmake --install` puts on a Linux system, under CMAKE_INSTALL_PREFIX: the updater and the
# simulated player's tool in bin (stripped), the polkit action through which `pkexec
# krvx-updater` starts the updater as root on the user's display, and the rule that gives the
# user at the desktop access to a player in recovery mode where udev reads the rules of
# installed packages.
include(GNUInstallDirs)

set(KRVX_INSTALL_UDEVRULESDIR "lib/udev/rules.d" CACHE STRING
    "Folder of the recovery-access udev rule (relative paths are under the prefix)")
set(KRVX_INSTALL_POLKITACTIONSDIR "share/polkit-1/actions" CACHE STRING
    "Folder of the polkit action of pkexec krvx-updater (relative paths are under the prefix)")

# The programs are built with their debugging information (tens of megabytes); what a system
# gets is stripped, with or without `--strip`.
install(CODE "set(CMAKE_INSTALL_DO_STRIP TRUE)")

if(TARGET krvx-updater)
    install(TARGETS krvx-updater RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(TARGETS krvx-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The action names the program by the path it is installed under, which is known only at
# install time (`cmake --install --prefix` chooses it then): the file is made then.
set(krvx_polkit_action ${PROJECT_SOURCE_DIR}/res/polkit/org.morvane.krvx-updater.policy.in)
if(TARGET krvx-updater AND EXISTS ${krvx_polkit_action})
    install(CODE "
        set(krvx_bindir \"${CMAKE_INSTALL_BINDIR}\")
        if(NOT IS_ABSOLUTE \"\${krvx_bindir}\")
            set(krvx_bindir \"\${CMAKE_INSTALL_PREFIX}/\${krvx_bindir}\")
        endif()
        set(krvx_actionsdir \"${KRVX_INSTALL_POLKITACTIONSDIR}\")
        if(NOT IS_ABSOLUTE \"\${krvx_actionsdir}\")
            set(krvx_actionsdir \"\${CMAKE_INSTALL_PREFIX}/\${krvx_actionsdir}\")
        endif()
        set(KRVX_POLKIT_EXEC_PATH \"\${krvx_bindir}/krvx-updater\")
        configure_file(\"${krvx_polkit_action}\"
            \"${CMAKE_CURRENT_BINARY_DIR}/polkit/org.morvane.krvx-updater.policy\" @ONLY)
        file(INSTALL DESTINATION \"\${krvx_actionsdir}\" TYPE FILE
            PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
            FILES \"${CMAKE_CURRENT_BINARY_DIR}/polkit/org.morvane.krvx-updater.policy\")
    ")
endif()

# The rule the program itself installs on this platform's default system classification, under
# the name it looks for; the two rule files grant the same access.
set(krvx_udev_rule ${PROJECT_SOURCE_DIR}/res/KRVXRECVRESTYPE/163.007F.rules)
if(EXISTS ${krvx_udev_rule})
    install(FILES ${krvx_udev_rule} DESTINATION ${KRVX_INSTALL_UDEVRULESDIR}
            RENAME 70-krmp3recx64.rules)
endif()
