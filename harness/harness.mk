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

# Linux on the emulator: Debian's kernel (the linux-image-6.1.*-amd64 that
# linux-image-amd64 depends on), fetched with apt-get download and unpacked
# with dpkg -x, never installed; and an initramfs of busybox-static's busybox
# with harness/linux/init. Both cached under build/linux.
LINUX_DIR := build/linux
LINUX_KERNEL := $(LINUX_DIR)/vmlinuz
LINUX_INITRD := $(LINUX_DIR)/initramfs.cpio.gz

$(LINUX_KERNEL): | deps
	@mkdir -p $(LINUX_DIR)/deb
	@pkg=$$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-6\.1\.[^ ]*-amd64\)$$/\1/p' | head -n 1); \
	if [ -z "$$pkg" ]; then echo "linux: apt-cache names no linux-image-6.1.*-amd64 that linux-image-amd64 depends on (run apt-get update)" >&2; exit 1; fi; \
	echo "  FETCH $$pkg"; \
	cd $(LINUX_DIR)/deb && rm -rf ./*.deb root && \
	{ apt-get download -q "$$pkg" >/dev/null 2>download.log || { apt-get update -q >/dev/null && apt-get download -q "$$pkg" >/dev/null 2>download.log; } || { cat download.log >&2; exit 1; }; } && \
	dpkg -x ./*.deb root && cp root/boot/vmlinuz-* ../vmlinuz.new && rm -rf root && mv ../vmlinuz.new ../vmlinuz

$(LINUX_INITRD): harness/linux/init | deps
	@echo "  CPIO  $(notdir $@)"
	@rm -rf $(LINUX_DIR)/initramfs && mkdir -p $(LINUX_DIR)/initramfs/bin $(LINUX_DIR)/initramfs/proc \
	  $(LINUX_DIR)/initramfs/sys $(LINUX_DIR)/initramfs/dev
	@cp /bin/busybox $(LINUX_DIR)/initramfs/bin/busybox
	@for applet in $$(/bin/busybox --list | grep -vx busybox); do ln -sf busybox $(LINUX_DIR)/initramfs/bin/$$applet; done
	@cp harness/linux/init $(LINUX_DIR)/initramfs/init
	@cd $(LINUX_DIR)/initramfs && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0 | gzip -9n > ../initramfs.cpio.gz.new
	@mv $@.new $@

.PHONY: linux
linux: $(LINUX_KERNEL) $(LINUX_INITRD)
