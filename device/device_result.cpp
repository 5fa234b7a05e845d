/*
 * Turns results into log texts and a controller's status byte into a result. The table keeps its
 * texts as written, and the _ call is applied at each lookup, so the returned text is the one
 * valid at that moment.
 */
#include "device_result.h"

#include "language.h"

namespace {
struct ResultText {
    DeviceResult result;
    const char* text;
};

constexpr ResultText kResultTexts[] = {
    {Ok, N_("Успешно!")},
    {NotFinished, N_("Ошибка возвращена коммуникационной библиотекой")},
    {BadReply, N_("Неверный ответ от контроллера")},
    {NotCommand, N_("Не команда/резервная инструкция")},
    {ControllerError, N_("Контроллер вернул ошибку")},
    {ChecksumError, N_("Ошибка контрольной суммы")},
    {PrintError, N_("Ошибка печати (не используется)")},
    {ReplyTimeout, N_("Таймаут при приеме (нет ответа)")},
    {TransmitError, N_("Ошибка передачи (неисправен порт)")},
    {ParameterError, N_("Ошибка в параметрах")},
    {DiskWriteError, N_("Ошибка записи на диск")},
    {DeviceFault, N_("Ошибка устройства- оно неисправно")},
    {BadParameter, N_("неверный параметр в команде")},
    {PcClockStepped, N_("Часы ПК переводятся раз за разом: время не записано и не измерено, повторите позже")},
    {SetNotTaken, N_("Запись времени не принята: часы контроллера не изменились")},
    {ClockReadsDisagree, N_("Показания часов контроллера не согласуются: часы скачут, измерение не сделано")},
};
}  // namespace

const char* device_result_text(DeviceResult r) {
    for (const ResultText& e : kResultTexts)
        if (e.result == r) return _(e.text);
    // Reached in normal use: ReadChannels passes on a controller's error flag of 2 to 255 as the
    // result, and a flag of 5 has no entry here.
    return nullptr;
}

const char* device_failure_text(DeviceResult r) {
    const char* text = device_result_text(r);
    return text ? text : _("Ошибка..");
}

// Takes the byte of a one-byte reply, once the exchange itself ended Ok. The byte is not a
// DeviceResult: 0x01 gives BadReply, although Ok has the value 1.
DeviceResult result_of_reply_code(std::uint8_t status) {
    switch (status) {
        case 0x00: return Ok;
        case 0xFF: return ControllerError;
        case 0xFE: return BadParameter;
        default: return BadReply;
    }
}
