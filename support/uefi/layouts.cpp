// Compiles every interface header in the image build, so that their layout
// static_asserts are checked by both compilers.
#include "support/uefi/device_path.h"
#include "support/uefi/driver_health.h"
#include "support/uefi/driver_model.h"
#include "support/uefi/graphics_output.h"
#include "support/uefi/hii.h"
#include "support/uefi/ifr.h"
#include "support/uefi/network.h"
#include "support/uefi/pi_pei.h"
#include "support/uefi/platform_config_db.h"
#include "support/uefi/system_table.h"
#include "support/uefi/tdx.h"
