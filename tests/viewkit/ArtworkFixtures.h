#pragma once

#include <zlib.h>

#include <QBuffer>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QList>
#include <QPainter>
#include <QSaveFile>
#include <QString>
#include <QtEndian>
#include <vector>

namespace ondaro::testing {

// A picture of equal vertical stripes, left to right, so a test can tell cropping from squeezing
// by the colour at a point.
inline QImage stripedImage(int width, int height, const QList<QColor>& stripes) {
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    const int count = int(stripes.size());
    for (int i = 0; i < count; ++i) {
        const int left = width * i / count;
        const int right = width * (i + 1) / count;
        painter.fillRect(left, 0, right - left, height, stripes[i]);
    }
    return image;
}

// Writes `bytes` to `path` through a new file renamed over the old one, as a replacing tool does.
inline bool writeFileReplacing(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

inline QByteArray encoded(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

inline bool writeImage(const QString& path, const QImage& image, const char* format = "PNG") {
    return writeFileReplacing(path, encoded(image, format));
}

// A BMP whose header claims `width` × `height` pixels but holds almost none: decoding it in full
// would need width · height · 4 bytes.
inline QByteArray hugeBMPHeader(qint32 width, qint32 height) {
    QByteArray bytes = encoded(QImage(1, 1, QImage::Format_RGB32), "BMP");
    auto put = [&bytes](int offset, qint32 value) {
        for (int i = 0; i < 4; ++i) {
            bytes[offset + i] = char((quint32(value) >> (8 * i)) & 0xFF);
        }
    };
    // BITMAPINFOHEADER: width at 18, height at 22.
    put(18, width);
    put(22, height);
    return bytes;
}

// A valid PNG of `width` × `height` black 8-bit grey pixels: a few hundred kilobytes on disk, but
// width · height bytes once decoded in full.
inline QByteArray hugePNG(quint32 width, quint32 height) {
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    auto chunk = [&png](const char* type, const QByteArray& data) {
        QByteArray body = QByteArray(type, 4) + data;
        char be[4];
        qToBigEndian(quint32(data.size()), be);
        png.append(be, 4);
        png.append(body);
        qToBigEndian(quint32(crc32(0, reinterpret_cast<const Bytef*>(body.constData()), uInt(body.size()))),
                     be);
        png.append(be, 4);
    };
    QByteArray header(13, '\0');
    qToBigEndian(width, header.data());
    qToBigEndian(height, header.data() + 4);
    header[8] = 8; // bit depth; colour type 0 (grey), deflate, no filter method, no interlace
    chunk("IHDR", header);

    // Every row is a filter byte and `width` zero bytes, deflated as one stream.
    z_stream stream{};
    deflateInit(&stream, 1);
    const std::vector<Bytef> row(width + 1, 0);
    std::vector<Bytef> out(1 << 16);
    QByteArray compressed;
    for (quint32 y = 0; y <= height; ++y) {
        const bool last = y == height;
        stream.next_in = const_cast<Bytef*>(row.data());
        stream.avail_in = last ? 0 : uInt(row.size());
        do {
            stream.next_out = out.data();
            stream.avail_out = uInt(out.size());
            deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            compressed.append(reinterpret_cast<const char*>(out.data()),
                              qsizetype(out.size() - stream.avail_out));
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    chunk("IDAT", compressed);
    chunk("IEND", {});
    return png;
}

} // namespace ondaro::testing
