import ezvcard.*;
import ezvcard.property.*;
import ezvcard.parameter.*;
import java.nio.file.*;
import java.nio.charset.StandardCharsets;

public class EzVcardCards {
  static VCard card() {
    VCard v = new VCard();
    v.setFormattedName("Dr. Zoë O'Brien-Łukasz, Jr.");
    StructuredName n = new StructuredName();
    n.setFamily("O'Brien; Łukasz");
    n.setGiven("Zoë");
    n.getAdditionalNames().add("Anne");
    n.getPrefixes().add("Dr.");
    n.getSuffixes().add("Jr.");
    v.setStructuredName(n);
    Organization org = new Organization();
    org.getValues().add("Müller, Schmidt & Co; KG");
    org.getValues().add("Forschung");
    v.setOrganization(org);
    v.addTitle("Leiterin");
    Email e1 = new Email("zoe@example.de"); e1.getTypes().add(EmailType.WORK); v.addEmail(e1);
    Email e2 = new Email("zoe.home@example.org"); e2.getTypes().add(EmailType.HOME); v.addEmail(e2);
    Telephone t1 = new Telephone("+49 30 1234567"); t1.getTypes().add(TelephoneType.CELL); v.addTelephoneNumber(t1);
    Telephone t2 = new Telephone("+49 30 7654321"); t2.getTypes().add(TelephoneType.WORK); t2.getTypes().add(TelephoneType.VOICE); v.addTelephoneNumber(t2);
    Telephone t3 = new Telephone("+49 30 999"); t3.getTypes().add(TelephoneType.HOME); t3.getTypes().add(TelephoneType.FAX); v.addTelephoneNumber(t3);
    Address a = new Address();
    a.setStreetAddress("Hauptstraße 5; Hinterhaus");
    a.setLocality("Köln");
    a.setRegion("NRW");
    a.setPostalCode("50667");
    a.setCountry("Deutschland");
    a.getTypes().add(AddressType.HOME);
    v.addAddress(a);
    Address b = new Address();
    b.setPoBox("PF 12");
    b.setStreetAddress("Ring 1");
    b.setLocality("Bonn");
    b.getTypes().add(AddressType.WORK);
    v.addAddress(b);
    v.setBirthday(new Birthday(new java.util.GregorianCalendar(1984, 1, 29).getTime(), false));
    v.addNote("Erste Zeile\nzweite Zeile, mit Komma; und Semikolon \\ Rückstrich");
    return v;
  }
  public static void main(String[] args) throws Exception {
    for (VCardVersion ver : new VCardVersion[]{VCardVersion.V2_1, VCardVersion.V3_0, VCardVersion.V4_0}) {
      String text = Ezvcard.write(card()).version(ver).prodId(false).go();
      String name = "ez-vcard-" + ver.getVersion() + ".vcf";
      Files.write(Paths.get(name), text.getBytes(StandardCharsets.UTF_8));
    }
    // A 2.1 card in ISO-8859-1 with quoted-printable, as older phones export.
    VCard v = new VCard();
    v.setFormattedName("Jürgen Größ");
    StructuredName n = new StructuredName(); n.setFamily("Größ"); n.setGiven("Jürgen"); v.setStructuredName(n);
    v.addNote("Grüße aus Köln");
    v.getFormattedName().getParameters().setCharset("ISO-8859-1");
    v.getStructuredName().getParameters().setCharset("ISO-8859-1");
    v.getNotes().get(0).getParameters().setCharset("ISO-8859-1");
    v.getFormattedName().getParameters().setEncoding(Encoding.QUOTED_PRINTABLE);
    v.getStructuredName().getParameters().setEncoding(Encoding.QUOTED_PRINTABLE);
    v.getNotes().get(0).getParameters().setEncoding(Encoding.QUOTED_PRINTABLE);
    String text = Ezvcard.write(v).version(VCardVersion.V2_1).prodId(false).go();
    Files.write(Paths.get("ez-vcard-2.1-latin1.vcf"), text.getBytes(StandardCharsets.ISO_8859_1));
  }
}
