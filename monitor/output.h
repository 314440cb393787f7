// How readings, malformed lines and findings are written: the human view, CSV rows, JSON lines.
#ifndef MONITOR_OUTPUT_H
#define MONITOR_OUTPUT_H

#include <cstdio>
#include <string>

#include "monitor/decoder.h"
#include "monitor/diagnosis.h"
#include "monitor/line_file.h"
#include "monitor/run_end.h"
#include "monitor/serial_device.h"
#include "monitor/statistics.h"

namespace monitor {

// Host time of a line: seconds since the epoch, shown in local time; the CSV's and the JSON's
// carry the zone's offset from UTC.
std::string clockTime(double epochSeconds);  // "10:15:03.412"
std::string isoTime(double epochSeconds);    // "2026-12-23T10:15:03.412+01:00"

// "10:15:03.412  1.19981 m  +1.742 s"; a malformed line as "10:15:03.412  bad label (37 bytes): 0d 0a ...".
// `interval` negative: none shown.
std::string humanLine(const Line &line, double epochSeconds, double interval);
// "10:15:08.000  ! no data: check the port, the TX wire and that the board runs (nothing for 5.0 s)"
std::string humanDiagnosis(const Diagnosis &diagnosis, double epochSeconds);

std::string jsonLine(const Line &line, double epochSeconds, double interval);
std::string jsonDiagnosis(const Diagnosis &diagnosis, double epochSeconds);
// {"type":"event","event":"gone","host_time":...,"seconds":...,"text":...}
std::string jsonEvent(const char *event, const std::string &text, double seconds, double epochSeconds);
// {"type":"port","name":"/dev/ttyUSB0","description":...,"transport":"usb","usb":{...}}
std::string jsonPort(const PortListing &port);
// The closing line: the counts, the interval's figures, why the run ended and, when the device
// went away, why it did.
std::string jsonSummary(const Statistics &stats, size_t diagnoses, bool timed, RunEnd end,
                        const std::string &goneWhy);

// The CSV of a run: one row per line, valid or not, flushed as it is written so that a pulled
// cable or a killed monitor loses nothing already received.
class CsvWriter {
public:
    // Creates the file and writes the header; on failure says why in `error`. writeFailed() then
    // tells a file that would not take the header (a fault) from one that could not be created.
    bool open(const std::string &path, std::string &error);
    bool writeFailed() const { return file_.writeFailed(); }
    bool write(const Line &line, double epochSeconds, std::string &error);
    bool close(std::string &error) { return file_.close(error); }
    bool isOpen() const { return file_.isOpen(); }

private:
    LineFile file_{"--csv"};
};

constexpr char kCsvHeader[] = "host_time,seconds,distance,valid,verdict,raw_hex";

}  // namespace monitor

#endif
