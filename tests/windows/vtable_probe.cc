// Makes the compiler lay out the table of every interface that crosses the
// boundary between the library and its host process: the host's view of the
// phone, the host's own interfaces and the audio components' interfaces (a
// host builds its components with its own compiler). One call through each
// interface is enough for the compiler to lay its table out.
#include "audio/component_interfaces.h"
#include "host/veq_phone.h"

void UseEveryInterface(IPhone* phone, IHostMessenger* host, IChatSender* sender, veq::ICaptureSink* sink,
                       veq::IComponent* component, veq::ICaptureComponent* capture,
                       veq::IRenderComponent* render, veq::ICodecWithLengthCell* codec1,
                       veq::ICodecWithResult* codec2) {
  phone->Start();
  host->OnPhoneEvent(nullptr, nullptr, 0);
  sender->SendChatText(nullptr, nullptr, nullptr, 0);
  sink->OnCaptureFrame(nullptr, 0);
  component->Release();
  capture->Open(0, nullptr);
  render->Stop();
  codec1->Decode(nullptr, 0, nullptr, nullptr);
  codec2->Decode(nullptr, 0, nullptr);
}
