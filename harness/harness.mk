# The boot harness ROM (harness/): a flat 128 KiB binary for the emulator's
# -bios, from the same sources and compiler as the images, but compiled for a
# bare ELF target and linked by ld.lld with a linker script, since a ROM needs
# code at fixed addresses (16-bit reset code at the top of the 4 GiB space).
# It links the support folders it reuses from source; their interfaces that
# the modules call are EFIAPI in either target.
#
# The PEI images are linked with their file alignment equal to their section
# alignment, so that a PEI core (the harness here) runs them where it placed
# them, relocated and nothing else. Every image gets a link map beside its
# objects, which the emulator tests use to name the function an address falls in.

HARNESS_ROM := $(IMG_DIR)/harness/harness.rom
HARNESS_ELF := $(IMG_OBJ)/harness/harness.elf
HARNESS_CXXFLAGS := $(filter-out --target=%,$(IMG_CXXFLAGS)) --target=x86_64-unknown-none-elf -fno-pic -fno-pie
HARNESS_ASFLAGS := --target=x86_64-unknown-none-elf -I.
HARNESS_SOURCES := $(filter-out %_test.cpp,$(wildcard harness/*.cpp)) $(wildcard harness/*.S) \
  $(call img_sources,support/strings) $(call img_sources,support/print) $(call img_sources,support/pe_image) \
  support/cpu/cpu_native.cpp
HARNESS_OBJECTS := $(patsubst %,$(IMG_OBJ)/elf/%.o,$(HARNESS_SOURCES))

$(IMG_OBJ)/elf/%.cpp.o: %.cpp
	@mkdir -p $(dir $@)
	@echo "  CXX   $< (harness)"
	@$(IMG_CXX) $(HARNESS_CXXFLAGS) -MMD -MP -c $< -o $@

$(IMG_OBJ)/elf/%.S.o: %.S
	@mkdir -p $(dir $@)
	@echo "  AS    $< (harness)"
	@$(IMG_CXX) $(HARNESS_ASFLAGS) -MMD -MP -c $< -o $@

$(HARNESS_ELF): $(HARNESS_OBJECTS) harness/harness.ld
	@mkdir -p $(dir $@)
	@echo "  LD    $(notdir $@)"
	@ld.lld -T harness/harness.ld --gc-sections --build-id=none -nostdlib -static -o $@ $(HARNESS_OBJECTS)

$(HARNESS_ROM): $(HARNESS_ELF)
	@mkdir -p $(dir $@)
	@llvm-objcopy -O binary $< $@
	@test "$$(stat -c %s $@)" = 131072 || { echo "$@: not a 128 KiB ROM"; rm -f $@; exit 1; }
	@echo "  ROM   $(notdir $@)"

PEI_IMAGES := $(foreach m,$(MODULE_DIRS),$(if $(filter PEIM,$(call manifest,$(m),type)),$(IMG_DIR)/$(call manifest,$(m),name).efi))
$(PEI_IMAGES): IMG_LDFLAGS += /filealign:4096
$(foreach i,$(IMAGES),$(eval $(i): IMG_LDFLAGS += /map:$(IMG_OBJ)/$(basename $(notdir $(i))).map))

# The support library's image form as the harness runs it (harness/support_check):
# built and linked as a PEI module is, to run in place.
SUPPORT_CHECK := $(IMG_DIR)/harness/SupportCheck.efi
SUPPORT_CHECK_SUPPORT := strings print crypto cpu
$(SUPPORT_CHECK): $(call img_objects,harness/support_check) \
    $(foreach p,$(SUPPORT_CHECK_SUPPORT),$(IMG_OBJ)/support_$(p).lib)
	@mkdir -p $(dir $@)
	@echo "  LINK  $(notdir $@)"
	@$(IMG_LINK) $(IMG_LDFLAGS) /filealign:4096 /entry:SupportCheckEntry /map:$(IMG_OBJ)/SupportCheck.map /out:$@ $^

.PHONY: harness
harness: $(HARNESS_ROM) $(IMAGES) $(SUPPORT_CHECK)
