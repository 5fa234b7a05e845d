#include "device_result.h"

namespace {
struct ResultText {
    DeviceResult result;
    const char* text;
};

constexpr ResultText kResultTexts[] = {
    {Ok, "Успешно!"},
    {NotFinished, "Ошибка возвращена коммуникационной библиотекой"},
    {BadReply, "Неверный ответ от контроллера"},
    {NotCommand, "Не команда/резервная инструкция"},
    {ControllerError, "Контроллер вернул ошибку"},
    {ChecksumError, "Ошибка контрольной суммы"},
    {PrintError, "Ошибка печати (не используется)"},
    {ReplyTimeout, "Таймаут при приеме (нет ответа)"},
    {TransmitError, "Ошибка передачи (неисправен порт)"},
    {ParameterError, "Ошибка в параметрах"},
    {DiskWriteError, "Ошибка записи на диск"},
    {DeviceFault, "Ошибка устройства- оно неисправно"},
    {BadParameter, "неверный параметр в команде"},
    {PcClockStepped, "Часы ПК переводятся раз за разом: время не записано и не измерено, повторите позже"},
};
}  // namespace

const char* device_result_text(DeviceResult r) {
    for (const ResultText& e : kResultTexts)
        if (e.result == r) return e.text;
    return nullptr;
}

const char* device_failure_text(DeviceResult r) {
    const char* text = device_result_text(r);
    return text ? text : "Ошибка..";
}

DeviceResult result_of_reply_code(std::uint8_t status) {
    switch (status) {
        case 0x00: return Ok;
        case 0xFF: return ControllerError;
        case 0xFE: return BadParameter;
        default: return BadReply;
    }
}
