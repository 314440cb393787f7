// The peripheral instances: constant pointers whose value is the base address.
#include <stdint.h>

#include "platform/gpio.h"
#include "platform/mspm0c110x/regs.h"
#include "platform/spi.h"
#include "platform/uart.h"

// The part's registers live at fixed addresses: integer to pointer is the point.
// NOLINTBEGIN(performance-no-int-to-ptr)
GPIO_Regs *const GPIOA = reinterpret_cast<GPIO_Regs *>(uintptr_t{mspm0::kGpioaBase});
UART_Regs *const UART0 = reinterpret_cast<UART_Regs *>(uintptr_t{mspm0::kUart0Base});
SPI_Regs *const SPI0 = reinterpret_cast<SPI_Regs *>(uintptr_t{mspm0::kSpi0Base});
// NOLINTEND(performance-no-int-to-ptr)
