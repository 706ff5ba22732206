# The fuzz programs beyond the first three: one reader each.
quna_fuzz(config_header SOURCES config_header_fuzz.cpp LIBS quna_hii_config quna_dxe_core)
quna_fuzz(vlan_config SOURCES vlan_config_fuzz.cpp LIBS VlanSetup_code quna_network_models quna_dxe_core)
quna_fuzz(platform_config SOURCES platform_config_fuzz.cpp LIBS PlatformSetup_code quna_platform_models quna_dxe_core)
quna_fuzz(health_config SOURCES health_config_fuzz.cpp LIBS HealthManager_code quna_dxe_core)
quna_fuzz(config_routing SOURCES config_routing_fuzz.cpp LIBS quna_dxe_core)
quna_fuzz(form_section SOURCES form_section_fuzz.cpp LIBS quna_hii_forms quna_dxe_core)
quna_fuzz(health_goto SOURCES health_goto_fuzz.cpp LIBS HealthManager_code)
quna_fuzz(vlan_path SOURCES vlan_path_fuzz.cpp LIBS VlanSetup_code)
