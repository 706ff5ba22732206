# Firmware images: every module as a PE32+ image for x86-64, built freestanding
# with clang and lld-link. Each support folder becomes one static library; a
# module links only the libraries its manifest (module.ini) names, and the
# linker takes only the members it needs.

IMG_DIR := build/images
IMG_OBJ := build/images/obj
IMG_CXX := clang++
IMG_LIB := llvm-lib
IMG_LINK := lld-link

# No standard library, no exceptions or RTTI, no red zone (interrupts may use
# the stack), no stack probes (nothing provides __chkstk), no AVX, and any
# static constructor fails the build: PE/COFF would place it in .CRT$X* where
# nothing runs it.
IMG_CXXFLAGS := --target=x86_64-unknown-windows -std=c++20 -O2 -ffreestanding \
  -nostdinc++ -nostdlibinc -fno-exceptions -fno-rtti -mno-red-zone \
  -fno-threadsafe-statics -mno-stack-arg-probe -fno-stack-protector -mno-avx \
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fms-extensions -ffunction-sections -fdata-sections \
  -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers \
  -Wglobal-constructors -Wexit-time-destructors -Werror \
  -DQUNA_IMAGE_BUILD=1 -I.
IMG_ASFLAGS := --target=x86_64-unknown-windows -DQUNA_IMAGE_BUILD=1 -I.
IMG_LDFLAGS := /subsystem:efi_boot_service_driver /nodefaultlib /machine:x64 \
  /opt:ref /opt:icf /debug:none /Brepro /dynamicbase /filealign:512

SUPPORT_PARTS := $(notdir $(wildcard support/*))
img_sources = $(filter-out %_test.cpp,$(wildcard $(1)/*.cpp)) $(wildcard $(1)/*.S)
img_objects = $(patsubst %,$(IMG_OBJ)/%.obj,$(call img_sources,$(1)))

$(IMG_OBJ)/%.cpp.obj: %.cpp
	@mkdir -p $(dir $@)
	@echo "  CXX   $<"
	@$(IMG_CXX) $(IMG_CXXFLAGS) -MMD -MP -c $< -o $@

$(IMG_OBJ)/%.S.obj: %.S
	@mkdir -p $(dir $@)
	@echo "  AS    $<"
	@$(IMG_CXX) $(IMG_ASFLAGS) -MMD -MP -c $< -o $@

define support_lib
$(IMG_OBJ)/support_$(1).lib: $(call img_objects,support/$(1))
	@mkdir -p $$(dir $$@)
	@rm -f $$@
	@echo "  LIB   $$(notdir $$@)"
	@$(IMG_LIB) /out:$$@ $$^ $(IMG_OBJ)/empty.obj
endef
$(foreach p,$(SUPPORT_PARTS),$(eval $(call support_lib,$(p))))

# An empty member keeps llvm-lib happy for a folder that has no sources yet.
$(IMG_OBJ)/empty.obj: cmake/empty.cpp
	@mkdir -p $(dir $@)
	@$(IMG_CXX) $(IMG_CXXFLAGS) -c $< -o $@
$(foreach p,$(SUPPORT_PARTS),$(IMG_OBJ)/support_$(p).lib): $(IMG_OBJ)/empty.obj

# Reads one key of a module manifest.
manifest = $(strip $(shell sed -n 's/^$(2)[[:space:]]*=[[:space:]]*//p' $(1)/module.ini))

MODULE_DIRS := $(patsubst %/module.ini,%,$(wildcard */module.ini))

define module_image
$(IMG_DIR)/$(call manifest,$(1),name).efi: $(call img_objects,$(1)) \
    $(foreach p,$(call manifest,$(1),support),$(IMG_OBJ)/support_$(p).lib)
	@mkdir -p $$(dir $$@)
	@echo "  LINK  $$(notdir $$@)"
	@$(IMG_LINK) $$(IMG_LDFLAGS) /entry:$(call manifest,$(1),entry) /out:$$@ $$^
IMAGES += $(IMG_DIR)/$(call manifest,$(1),name).efi
endef
$(foreach m,$(MODULE_DIRS),$(eval $(call module_image,$(m))))

SUPPORT_LIBS := $(foreach p,$(SUPPORT_PARTS),$(IMG_OBJ)/support_$(p).lib)

.PHONY: images
images: $(SUPPORT_LIBS) $(IMAGES)
	@tools/image_sizes.sh $(IMAGES)

-include $(shell find $(IMG_OBJ) -name '*.d' 2>/dev/null)

# The driver check: a UEFI application (not a driver) that the emulator
# test boots on an independent UEFI firmware next to the three DXE drivers
# (harness/uboot). It lives in a folder of its own, so that the checks of the
# module images never see it.
DRIVER_CHECK := $(IMG_DIR)/harness/DriverCheck.efi
DRIVER_CHECK_SUPPORT := strings print hii_config hii_forms dxe_services cpu
$(DRIVER_CHECK): $(call img_objects,harness/uboot) \
    $(foreach p,$(DRIVER_CHECK_SUPPORT),$(IMG_OBJ)/support_$(p).lib)
	@mkdir -p $(dir $@)
	@echo "  LINK  $(notdir $@)"
	@$(IMG_LINK) $(subst efi_boot_service_driver,efi_application,$(IMG_LDFLAGS)) /entry:DriverCheckEntry \
	  /map:$(IMG_OBJ)/DriverCheck.map /out:$@ $^

.PHONY: driver-check
driver-check: $(DRIVER_CHECK) $(IMAGES)
