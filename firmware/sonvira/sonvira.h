// Driver of the Sonvira ultrasonic front-end chip and the distance report.
//
// All driver state is plain global data. The register image and the command codes are stored
// as contiguous blocks so that bulk writes, preset loads and checksums walk them as arrays; every
// register and command keeps its own name as a reference bound at compile time to its byte.
#ifndef SONVIRA_H
#define SONVIRA_H

#include <stdint.h>

typedef uint8_t byte;

// The driver's waits, in cycles of the 24 MHz CPU clock.
constexpr uint32_t kByteGapCycles = 500;              // after every SPI byte; a byte takes 192 cycles at 1 Mbit/s
constexpr uint32_t kCharGapCycles = 1000000;          // after every UART character: 40 character times at 9600 baud
constexpr uint32_t kBlockWriteWaitCycles = 2400000;   // 100 ms after a threshold or TVG block write
constexpr uint32_t kEepromWriteWaitCycles = 1200000;  // 50 ms after the EEPROM block write
constexpr uint32_t kRegisterWaitCycles = 240000;      // 10 ms after a single-register write or read request
constexpr uint32_t kEchoDumpWaitCycles = 10000;       // after switching the echo data dump on
constexpr uint32_t kMeasuringWaitCycles = 4800000;    // 200 ms from burst-and-listen to the result request

// Command codes 0 to 25, in code order; nothing assigns them.
extern const byte sonviraCommandCodes[26];
inline constexpr const byte &P1BL = sonviraCommandCodes[0];
inline constexpr const byte &P2BL = sonviraCommandCodes[1];
inline constexpr const byte &P1LO = sonviraCommandCodes[2];
inline constexpr const byte &P2LO = sonviraCommandCodes[3];
inline constexpr const byte &TNLM = sonviraCommandCodes[4];
inline constexpr const byte &UMR = sonviraCommandCodes[5];
inline constexpr const byte &TNLR = sonviraCommandCodes[6];
inline constexpr const byte &TEDD = sonviraCommandCodes[7];
inline constexpr const byte &SD = sonviraCommandCodes[8];
inline constexpr const byte &SRR = sonviraCommandCodes[9];
inline constexpr const byte &SRW = sonviraCommandCodes[10];
inline constexpr const byte &EEBR = sonviraCommandCodes[11];
inline constexpr const byte &EEBW = sonviraCommandCodes[12];
inline constexpr const byte &TVGBR = sonviraCommandCodes[13];
inline constexpr const byte &TVGBW = sonviraCommandCodes[14];
inline constexpr const byte &THRBR = sonviraCommandCodes[15];
inline constexpr const byte &THRBW = sonviraCommandCodes[16];
inline constexpr const byte &BC_P1BL = sonviraCommandCodes[17];
inline constexpr const byte &BC_P2BL = sonviraCommandCodes[18];
inline constexpr const byte &BC_P1LO = sonviraCommandCodes[19];
inline constexpr const byte &BC_P2LO = sonviraCommandCodes[20];
inline constexpr const byte &BC_TNLM = sonviraCommandCodes[21];
inline constexpr const byte &BC_RW = sonviraCommandCodes[22];
inline constexpr const byte &BC_EEBW = sonviraCommandCodes[23];
inline constexpr const byte &BC_TVGBW = sonviraCommandCodes[24];
inline constexpr const byte &BC_THRBW = sonviraCommandCodes[25];

// Device state.
extern const byte syncByte;     // 0x55, first byte of every frame
extern byte uartAddr;           // device address, summed into the checksum of codes 0 to 16
extern byte numObj;             // objects to report; sets the length of the result readout
extern byte regAddr;            // register address of the current single-register access
extern byte regData;            // value of the current single-register write
extern const byte tempOrNoise;  // payload of the temperature-or-noise commands
extern const int owuShift;      // extra length of the result copy; 0

// Register image: the EEPROM block (43 bytes, holding the TVG block) and the threshold block (32 bytes).
constexpr int kEepromBlockSize = 43;
constexpr int kTvgBlockOffset = 20;
constexpr int kTvgBlockSize = 7;
constexpr int kThresholdBlockSize = 32;
extern byte sonviraEepromImage[kEepromBlockSize];
extern byte sonviraThresholdImage[kThresholdBlockSize];

inline constexpr byte &USER_DATA1 = sonviraEepromImage[0];
inline constexpr byte &USER_DATA2 = sonviraEepromImage[1];
inline constexpr byte &USER_DATA3 = sonviraEepromImage[2];
inline constexpr byte &USER_DATA4 = sonviraEepromImage[3];
inline constexpr byte &USER_DATA5 = sonviraEepromImage[4];
inline constexpr byte &USER_DATA6 = sonviraEepromImage[5];
inline constexpr byte &USER_DATA7 = sonviraEepromImage[6];
inline constexpr byte &USER_DATA8 = sonviraEepromImage[7];
inline constexpr byte &USER_DATA9 = sonviraEepromImage[8];
inline constexpr byte &USER_DATA10 = sonviraEepromImage[9];
inline constexpr byte &USER_DATA11 = sonviraEepromImage[10];
inline constexpr byte &USER_DATA12 = sonviraEepromImage[11];
inline constexpr byte &USER_DATA13 = sonviraEepromImage[12];
inline constexpr byte &USER_DATA14 = sonviraEepromImage[13];
inline constexpr byte &USER_DATA15 = sonviraEepromImage[14];
inline constexpr byte &USER_DATA16 = sonviraEepromImage[15];
inline constexpr byte &USER_DATA17 = sonviraEepromImage[16];
inline constexpr byte &USER_DATA18 = sonviraEepromImage[17];
inline constexpr byte &USER_DATA19 = sonviraEepromImage[18];
inline constexpr byte &USER_DATA20 = sonviraEepromImage[19];
inline constexpr byte &TVGAIN0 = sonviraEepromImage[20];
inline constexpr byte &TVGAIN1 = sonviraEepromImage[21];
inline constexpr byte &TVGAIN2 = sonviraEepromImage[22];
inline constexpr byte &TVGAIN3 = sonviraEepromImage[23];
inline constexpr byte &TVGAIN4 = sonviraEepromImage[24];
inline constexpr byte &TVGAIN5 = sonviraEepromImage[25];
inline constexpr byte &TVGAIN6 = sonviraEepromImage[26];
inline constexpr byte &INIT_GAIN = sonviraEepromImage[27];
inline constexpr byte &FREQUENCY = sonviraEepromImage[28];
inline constexpr byte &DEADTIME = sonviraEepromImage[29];
inline constexpr byte &PULSE_P1 = sonviraEepromImage[30];
inline constexpr byte &PULSE_P2 = sonviraEepromImage[31];
inline constexpr byte &CURR_LIM_P1 = sonviraEepromImage[32];
inline constexpr byte &CURR_LIM_P2 = sonviraEepromImage[33];
inline constexpr byte &REC_LENGTH = sonviraEepromImage[34];
inline constexpr byte &FREQ_DIAG = sonviraEepromImage[35];
inline constexpr byte &SAT_FDIAG_TH = sonviraEepromImage[36];
inline constexpr byte &FVOLT_DEC = sonviraEepromImage[37];
inline constexpr byte &DECPL_TEMP = sonviraEepromImage[38];
inline constexpr byte &DSP_SCALE = sonviraEepromImage[39];
inline constexpr byte &TEMP_TRIM = sonviraEepromImage[40];
inline constexpr byte &P1_GAIN_CTRL = sonviraEepromImage[41];
inline constexpr byte &P2_GAIN_CTRL = sonviraEepromImage[42];

inline constexpr byte &P1_THR_0 = sonviraThresholdImage[0];
inline constexpr byte &P1_THR_1 = sonviraThresholdImage[1];
inline constexpr byte &P1_THR_2 = sonviraThresholdImage[2];
inline constexpr byte &P1_THR_3 = sonviraThresholdImage[3];
inline constexpr byte &P1_THR_4 = sonviraThresholdImage[4];
inline constexpr byte &P1_THR_5 = sonviraThresholdImage[5];
inline constexpr byte &P1_THR_6 = sonviraThresholdImage[6];
inline constexpr byte &P1_THR_7 = sonviraThresholdImage[7];
inline constexpr byte &P1_THR_8 = sonviraThresholdImage[8];
inline constexpr byte &P1_THR_9 = sonviraThresholdImage[9];
inline constexpr byte &P1_THR_10 = sonviraThresholdImage[10];
inline constexpr byte &P1_THR_11 = sonviraThresholdImage[11];
inline constexpr byte &P1_THR_12 = sonviraThresholdImage[12];
inline constexpr byte &P1_THR_13 = sonviraThresholdImage[13];
inline constexpr byte &P1_THR_14 = sonviraThresholdImage[14];
inline constexpr byte &P1_THR_15 = sonviraThresholdImage[15];
inline constexpr byte &P2_THR_0 = sonviraThresholdImage[16];
inline constexpr byte &P2_THR_1 = sonviraThresholdImage[17];
inline constexpr byte &P2_THR_2 = sonviraThresholdImage[18];
inline constexpr byte &P2_THR_3 = sonviraThresholdImage[19];
inline constexpr byte &P2_THR_4 = sonviraThresholdImage[20];
inline constexpr byte &P2_THR_5 = sonviraThresholdImage[21];
inline constexpr byte &P2_THR_6 = sonviraThresholdImage[22];
inline constexpr byte &P2_THR_7 = sonviraThresholdImage[23];
inline constexpr byte &P2_THR_8 = sonviraThresholdImage[24];
inline constexpr byte &P2_THR_9 = sonviraThresholdImage[25];
inline constexpr byte &P2_THR_10 = sonviraThresholdImage[26];
inline constexpr byte &P2_THR_11 = sonviraThresholdImage[27];
inline constexpr byte &P2_THR_12 = sonviraThresholdImage[28];
inline constexpr byte &P2_THR_13 = sonviraThresholdImage[29];
inline constexpr byte &P2_THR_14 = sonviraThresholdImage[30];
inline constexpr byte &P2_THR_15 = sonviraThresholdImage[31];

// Working buffers.
constexpr int kMisoBufSize = 131;
constexpr int kMaxObjects = 8;
extern byte misoBuf[kMisoBufSize];  // bytes received on the link
extern byte ChecksumInput[44];      // checksum scratch: command byte and payload
extern byte ultraMeasResult[37];    // last measurement result, object records from index 1

// Frame link.
// Returns the checksum byte of the frame for `cmd`, taking the payload from the globals.
byte calcChecksum(byte cmd);
// Sends arr[0..size-1], each byte followed by a wait of kByteGapCycles.
void spiSendData(const byte *arr, byte size);
// Drops four received bytes, then clocks `size` bytes (at most the 131 of misoBuf) into misoBuf
// with filler bytes.
void spiMosiIdle(byte size);

// Measurement.
// Sets numObj (at most 8) and sends the burst-and-listen or listen-only frame `cmd` selects.
void ultrasonicCmd(byte cmd, byte numObjUpdate);
// Requests the measurement result and stores the reply in ultraMeasResult from index 1.
void pullUltrasonicMeasResult();
// Returns distance in metres, echo width x 16 or amplitude of one object of the last result.
double printUltrasonicMeasResult(byte umr);
// Runs one measurement cycle with the chip's echo data dump switched on around it.
void runEchoDataDump(byte preset);

// Presets.
// Loads transducer preset `xdcr` (0, 1, 2, 3 or 5) and sends the EEPROM block.
void defaultSonvira(byte xdcr);
// Loads threshold preset `thr` (0 to 3) and sends the threshold block.
void initThresholds(byte thr);
// Writes gain range `agr` to register 38, loads TVG preset `tvg` (0 to 3) and sends the TVG block.
void initTVG(byte agr, byte tvg);

// Single-register access.
// Writes `data` to chip register `addr`.
void registerWrite(byte addr, byte data);
// Reads chip register `addr` and returns the value the chip sent.
byte registerRead(byte addr);

// Exact double arithmetic on the bits, with the 32-bit integer multiply (the part has no FPU, and
// the toolchain's general routines cost ten times the cycles). Each gives the very double, or the
// very digits, of IEEE binary64 with rounding to nearest-even, for the inputs named below; nothing
// else reaches them: the interpretation's operands are the constants 1e-6, 343 and 1.0 and 16-bit
// integers (halved time of flight, width x 16, amplitude), and the only number the text is made of
// is a distance from that interpretation, 0 to 11.24 m.
// x times n, rounded once: x a positive normal double or +0, n below 2^16, the product normal.
double roundedProduct(double x, uint16_t n);
// num converted to int with truncation: num from 0 up to the largest double below 2^31.
int truncatedInteger(double num);
// The five digits of: fraction = num - its integer part, then five times fraction = fraction x 10,
// digit = the truncated fraction, fraction = fraction - digit; out[0..4] = '0' + digit. num any
// finite double from 0 up to the largest below 2^31, subnormals included.
void truncatedDecimals(double num, char *out);

// Distance report.
// Sends one 37-byte distance line for `num` metres on UART0.
void uartSend(double num);
// Writes `num` as integer digits, a point and five truncated decimals at str[0] onwards; num from
// 0 up to the largest double below 2^31, as truncatedInteger and truncatedDecimals take it.
void doubleToString(double num, char *str);

#endif
