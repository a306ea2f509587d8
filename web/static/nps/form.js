/* The survey form's behaviour: saves each score and justification as the user gives them and
   merges the fragment the server returns into the form. A static file, not a template, so it
   holds no value of any one survey request: the save address, the text limit (in bytes, the
   server's own figure) and whether this is a preview come from the data- attributes of
   #nps-root. The page loads it with defer, so it runs once the whole document is parsed. It
   reports what the saves are doing in the data-estado attribute of #nps-root (pronto, salvando,
   salvo, erro).

   Framed by a host page through the integration kit, the frame's address carries, after "#",
   the host's origin (origem=), and optionally its theme colour (cor=) and theme (tema=claro or
   escuro). The form then tells that origin, and no other, when it is ready to be shown and how
   tall it is ("pronto", "altura"), what happened ("salvo", "finalizado", "fechar"), and where
   the pointer and the user are ("ponteiro", "interacao"); with no valid origin it tells nobody.

   Sections: the words; the host page; the counter; messages; merging a fragment; the save
   queue (one object owning every save's state); pauses; events. */
(function () {
  "use strict";

  /* --- Words ---------------------------------------------------------------------------------- */

  /* Every sentence the script shows or announces, in Portuguese, the page's language unless the
     page carries another language's words (data-textos of #nps-root, from web/i18n; this table
     is web/i18n/pt-BR.json's "formulario", and a test keeps the two equal). {name} is replaced
     by a value; a counted sentence is an object of plural forms: "=N" for exactly N, then the
     language's category for the number ("one", "few", ...), then "other". */
  var kTextos = {
    limite: "Até {limite} bytes",
    restam: { "=1": "resta 1 byte de {limite}", other: "restam {restam} de {limite} bytes" },
    excedido: {
      "=1": "Texto longo demais: apague o último caractere",
      other: "Texto longo demais: apague os últimos {apagar} caracteres"
    },
    recusado: "Texto longo demais: encurte-o um pouco",
    poucoEspaco: "Restam {restam} de {limite} bytes.",
    salvoNota: "Nota {nota} salva.",
    salvoMotivo: "Motivo salvo.",
    salvoAmbos: "Nota {nota} e motivo salvos.",
    enviando: "Enviando…",
    naoSalvaNota: "A nota {nota} ainda não foi salva.",
    naoSalvoMotivo: "O motivo ainda não foi salvo.",
    naoEnviada: "Sua resposta ainda não foi enviada.",
    semConexao: "Sem conexão com a internet: tentamos de novo assim que ela voltar.",
    servidorFora: "O servidor da pesquisa não respondeu: tentamos de novo em instantes.",
    falhaNoServidor: "O servidor da pesquisa teve uma falha: tentamos de novo em instantes.",
    escolhaUmaNota: "Escolha uma nota de 1 a 10 antes de enviar.",
    encurteAntes: "O motivo passou do limite: encurte-o antes de enviar.",
    "nota invalida": "A nota precisa ser um número de 1 a 10.",
    "justificativa muito longa": "O motivo passou do limite: encurte-o um pouco.",
    "justificativa invalida": "O motivo tem um caractere que não pode ser guardado: apague-o e tente de novo.",
    nada_para_atualizar: "Não havia nada para salvar.",
    json_invalido: "O servidor não entendeu os dados enviados. Recarregue a página e tente de novo.",
    produto_invalido: "O endereço deste formulário não é válido: o produto não foi reconhecido."
  };
  /* The service's error codes that have a sentence of their own; any other failure is the
     server's and is tried again. */
  var kCodigosConhecidos = ["nota invalida", "justificativa muito longa", "justificativa invalida",
    "nada_para_atualizar", "json_invalido", "produto_invalido"];

  var kPausaTextoMs = 800;
  var kPausaSetasMs = 700;
  var kPausaAvisoMs = 1000;
  var kPrimeiraRetentativaMs = 1000;
  var kMaiorRetentativaMs = 30000;

  var root = document.getElementById("nps-root");
  var statusBox = document.getElementById("nps-status");
  var erroBox = document.getElementById("nps-erro");
  var tentarBotao = document.getElementById("nps-tentar");
  var endpoint = root.getAttribute("data-endpoint");
  var limite = parseInt(root.getAttribute("data-limite"), 10);
  var previa = root.getAttribute("data-previa") === "true";
  var encoder = new TextEncoder();
  var idioma = lerIdioma();
  var localNumeros = idioma.numeros || document.documentElement.lang || undefined;
  var numeros = new Intl.NumberFormat(localNumeros);
  var plurais = new Intl.PluralRules(localNumeros);
  var segmentador = window.Intl && Intl.Segmenter ? new Intl.Segmenter(document.documentElement.lang || undefined) : null;

  /* Another language's words over the Portuguese ones; the kit's own words, which the form hands
     to the kit when it is ready. */
  function lerIdioma() {
    var lido = {};
    try { lido = JSON.parse(root.getAttribute("data-textos") || "{}") || {}; } catch (e) { lido = {}; }
    for (var chave in lido.formulario || {}) kTextos[chave] = lido.formulario[chave];
    return lido;
  }

  function modeloDe(chave, n) {
    var m = kTextos[chave];
    if (typeof m === "string") return m;
    if (typeof n === "number") {
      if (m["=" + n] !== undefined) return m["=" + n];
      if (m[plurais.select(n)] !== undefined) return m[plurais.select(n)];
    }
    return m.other;
  }

  function texto(chave, valores) {
    valores = valores || {};
    var modelo = modeloDe(chave, valores.n);
    return modelo.replace(/\{(\w+)\}/g, function (_, nome) {
      var v = valores[nome];
      return typeof v === "number" ? numeros.format(v) : String(v);
    });
  }

  /* --- The host page ------------------------------------------------------------------------ */

  function lerHost() {
    if (window.parent === window) return null;
    var dados = new URLSearchParams(location.hash.slice(1));
    var origem = dados.get("origem") || "";
    try {
      if (!/^https?:\/\/[^/?#]+$/.test(origem) || new URL(origem).origin !== origem) return null;
    } catch (e) {
      return null;
    }
    var tema = dados.get("tema");
    return { origem: origem, cor: dados.get("cor") || "", tema: tema === "claro" || tema === "escuro" ? tema : "" };
  }
  var host = lerHost();

  /* Only to the host's own origin, never "*": a page of any other origin that frames the form
     hears nothing. */
  function avisarHost(tipo, dados) {
    if (!host) return;
    var mensagem = { nps: tipo };
    for (var chave in dados) mensagem[chave] = dados[chave];
    window.parent.postMessage(mensagem, host.origem);
  }

  /* The theme: the host's, or the reader's system setting (followed as it changes). */
  function aplicarTema() {
    var sistema = window.matchMedia("(prefers-color-scheme: dark)");
    var escolher = function () {
      var tema = host && host.tema ? host.tema : (sistema.matches ? "escuro" : "claro");
      document.documentElement.setAttribute("data-tema", tema);
      if (host) aplicarCor(host.cor, tema);
    };
    escolher();
    if (!host || !host.tema) sistema.addEventListener("change", escolher);
  }

  function luminancia(hex) {
    var canal = function (i) {
      var c = parseInt(hex.substr(i, 2), 16) / 255;
      return c <= 0.03928 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * canal(1) + 0.7152 * canal(3) + 0.0722 * canal(5);
  }

  function contraste(a, b) {
    var la = luminancia(a);
    var lb = luminancia(b);
    return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
  }

  /* `hex` moved toward `alvo` by the fraction f (0..1). */
  function misturar(hex, alvo, f) {
    var saida = "#";
    for (var i = 1; i < 7; i += 2) {
      var a = parseInt(hex.substr(i, 2), 16);
      var b = parseInt(alvo.substr(i, 2), 16);
      saida += ("0" + Math.round(a + (b - a) * f).toString(16)).slice(-2);
    }
    return saida;
  }

  /* The host's theme colour, checked again here: a plain hex colour or nothing. The text on it
     is white or near-black, whichever contrasts more; when neither reaches 4.5:1 the colour is
     darkened (or lightened) just enough for that text to. The focus ring takes the colour where
     it stands out 3:1 from the background, the thank-you panel its rule and tint. */
  function aplicarCor(cor, tema) {
    var estilo = document.documentElement.style;
    if (!/^#([0-9a-f]{3}|[0-9a-f]{6})$/i.test(cor)) return;
    var hex = (cor.length === 4 ? cor.replace(/[0-9a-f]/gi, "$&$&") : cor).toLowerCase();
    var branco = "#ffffff";
    var escuro = "#111827";
    var textoCor = contraste(hex, branco) >= contraste(hex, escuro) ? branco : escuro;
    var oposto = textoCor === branco ? "#000000" : "#ffffff";
    for (var f = 0.02; contraste(hex, textoCor) < 4.5 && f <= 1; f += 0.02) hex = misturar(hex, oposto, 0.02);
    estilo.setProperty("--nps-cor", hex);
    estilo.setProperty("--nps-cor-texto", textoCor);
    if (contraste(hex, tema === "escuro" ? escuro : branco) >= 3) estilo.setProperty("--nps-cor-foco", hex);
    else estilo.removeProperty("--nps-cor-foco");
  }

  function alturaDoCorpo() { return Math.ceil(document.body.getBoundingClientRect().height); }

  /* How tall the form is with its follow-up in view, the tallest it gets in use (with one line
     of message): the kit places its window so this fits without moving it later. Measured by
     showing those parts for one synchronous layout, never painted. */
  function medirReserva() {
    var partes = ["nps-campos", "nps-seguimento"].map(function (id) { return document.getElementById(id); });
    var obrigado = document.getElementById("nps-obrigado");
    var escondidas = partes.filter(function (p) { return p && p.hidden; });
    escondidas.forEach(function (p) { p.hidden = false; });
    var obrigadoAparente = obrigado && !obrigado.hidden;
    if (obrigadoAparente) obrigado.hidden = true;
    var altura = alturaDoCorpo() + Math.ceil(parseFloat(getComputedStyle(document.body).lineHeight) || 24);
    escondidas.forEach(function (p) { p.hidden = true; });
    if (obrigadoAparente) obrigado.hidden = false;
    return Math.max(altura, alturaDoCorpo());
  }

  /* The host shows its window once told the form is ready: after the first layout with the
     style applied, so a page that failed to load (a proxy's error page, a refused frame) is
     never shown. */
  function ligarAoHost() {
    document.documentElement.classList.add("nps-na-janela");
    var ultimaAltura = 0;
    requestAnimationFrame(function () {
      ultimaAltura = alturaDoCorpo();
      avisarHost("pronto", { altura: ultimaAltura, reserva: medirReserva(),
        idioma: document.documentElement.lang, dir: document.dir || "ltr", textos: idioma.kit || null });
      new ResizeObserver(function () {
        var altura = alturaDoCorpo();
        if (altura === ultimaAltura) return;
        ultimaAltura = altura;
        avisarHost("altura", { altura: altura });
      }).observe(document.body);
    });
    /* A host page never sees the pointer over a frame of another site: the form tells it. */
    var dentro = false;
    document.addEventListener("mouseover", function () {
      if (dentro) return;
      dentro = true;
      avisarHost("ponteiro", { dentro: true });
    });
    document.addEventListener("mouseout", function (evento) {
      if (evento.relatedTarget || !dentro) return;
      dentro = false;
      avisarHost("ponteiro", { dentro: false });
    });
  }

  aplicarTema();
  if (host) ligarAoHost();

  /* --- Fields --------------------------------------------------------------------------------- */

  function campoJustificativa() { return document.getElementById("justificativa"); }
  function formulario() { return document.getElementById("nps-form"); }

  function notaEscolhida() {
    var marcada = root.querySelector("input[name=nota]:checked");
    return marcada ? parseInt(marcada.value, 10) : null;
  }

  function bytesDoTexto(valor) { return encoder.encode(valor.trim()).length; }

  /* --- The justification's counter ---------------------------------------------------------- */

  function caracteresDe(valor) {
    if (!segmentador) return Array.from(valor);
    return Array.from(segmentador.segment(valor), function (s) { return s.segment; });
  }

  /* How many characters (as a person sees them: an emoji with its modifiers is one) must go from
     the end of the text for it to fit. */
  function caracteresAApagar(valor) {
    var t = valor.trim();
    var excesso = encoder.encode(t).length - limite;
    var caracteres = caracteresDe(t);
    var n = 0;
    while (excesso > 0 && n < caracteres.length) {
      excesso -= encoder.encode(caracteres[caracteres.length - 1 - n]).length;
      n++;
    }
    return n;
  }

  /* The text as the counter judges it: "vazio", "cabe", "excede", or "recusado" (the server
     refused a text this page counted as fitting; it trims a few characters this page does not). */
  function situacaoDoTexto() {
    var campo = campoJustificativa();
    if (!campo || campo.value.trim() === "") return "vazio";
    if (campo.value === fila.textoRecusado) return "recusado";
    return bytesDoTexto(campo.value) > limite ? "excede" : "cabe";
  }

  function textoDaContagem() {
    var campo = campoJustificativa();
    var situacao = situacaoDoTexto();
    if (situacao === "vazio") return texto("limite", { limite: limite });
    if (situacao === "recusado") return texto("recusado");
    if (situacao === "excede") {
      var apagar = caracteresAApagar(campo.value);
      return texto("excedido", { apagar: apagar, n: apagar });
    }
    var restam = limite - bytesDoTexto(campo.value);
    return texto("restam", { restam: restam, limite: limite, n: restam });
  }

  /* What the counter should say aloud after a typing pause: only when room runs short. */
  function avisoDaContagem() {
    var campo = campoJustificativa();
    if (situacaoDoTexto() !== "cabe") return "";
    var restam = limite - bytesDoTexto(campo.value);
    return restam * 10 < limite ? texto("poucoEspaco", { restam: restam, limite: limite }) : "";
  }

  function atualizarContagem() {
    var campo = campoJustificativa();
    var contagem = document.getElementById("justificativa-contagem");
    if (!campo || !contagem) return;
    var situacao = situacaoDoTexto();
    var excedido = situacao === "excede" || situacao === "recusado";
    contagem.textContent = textoDaContagem();
    contagem.classList.toggle("nps-excedido", excedido);
    if (excedido) campo.setAttribute("aria-invalid", "true");
    else campo.removeAttribute("aria-invalid");
  }

  /* --- Messages ------------------------------------------------------------------------------- */

  /* Scrolls the frame, not the host page, so that a message lies inside what the frame shows. */
  function mostrarNaMoldura(elemento) {
    var caixa = elemento.getBoundingClientRect();
    if (caixa.bottom > window.innerHeight) window.scrollBy(0, caixa.bottom - window.innerHeight + 8);
    else if (caixa.top < 0) window.scrollBy(0, caixa.top - 8);
  }

  function limparErroDaEscala() {
    var erroDaEscala = document.getElementById("nps-escala-erro");
    if (erroDaEscala) erroDaEscala.textContent = "";
  }

  /* One sentence at a time in the status line (polite), none in the error line. */
  function anunciar(frase) {
    erroBox.textContent = "";
    tentarBotao.hidden = true;
    limparErroDaEscala();
    if (statusBox.textContent !== frase) statusBox.textContent = frase;
    if (frase) mostrarNaMoldura(statusBox);
  }

  function mostrarErro(frase, comBotao) {
    statusBox.textContent = "";
    erroBox.textContent = frase;
    tentarBotao.hidden = !comBotao;
    mostrarNaMoldura(comBotao ? tentarBotao : erroBox);
  }

  /* A message that belongs to the scale, said by it and beside it. */
  function erroNaEscala(frase) {
    statusBox.textContent = "";
    erroBox.textContent = "";
    tentarBotao.hidden = true;
    var caixa = document.getElementById("nps-escala-erro");
    caixa.textContent = frase;
    caixa.setAttribute("role", "alert");
  }

  /* --- Merging a fragment --------------------------------------------------------------------- */

  /* Makes `velho` (in the page) look like `novo` (from the server) while keeping every element
     that matches: children with an id match the page's element of that id, others the next one
     of the same kind. A matched element keeps its identity, so the focus, the caret and what the
     user is typing survive. The fields' values are set by the caller. */
  function fundir(velho, novo) {
    var i;
    for (i = velho.attributes.length - 1; i >= 0; i--) {
      if (!novo.hasAttribute(velho.attributes[i].name)) velho.removeAttribute(velho.attributes[i].name);
    }
    for (i = 0; i < novo.attributes.length; i++) {
      var atributo = novo.attributes[i];
      if (velho.getAttribute(atributo.name) !== atributo.value) velho.setAttribute(atributo.name, atributo.value);
    }
    if (velho.tagName === "TEXTAREA") {
      if (velho.defaultValue !== novo.defaultValue) velho.defaultValue = novo.defaultValue;
      return;
    }
    var antigos = Array.prototype.slice.call(velho.childNodes);
    var novos = Array.prototype.slice.call(novo.childNodes);
    var usados = [];
    var cursor = 0;
    var pares = novos.map(function (n) {
      var par = null;
      if (n.nodeType === 1 && n.id) {
        var candidato = document.getElementById(n.id);
        if (candidato && candidato.parentNode === velho && candidato.tagName === n.tagName) par = candidato;
      } else {
        for (var j = cursor; j < antigos.length; j++) {
          var a = antigos[j];
          if (a.nodeName === n.nodeName && usados.indexOf(a) < 0 && !(a.nodeType === 1 && a.id)) {
            par = a;
            cursor = j + 1;
            break;
          }
        }
      }
      if (par) usados.push(par);
      return par;
    });
    antigos.forEach(function (a) { if (usados.indexOf(a) < 0) velho.removeChild(a); });
    var referencia = velho.firstChild;
    novos.forEach(function (n, k) {
      var par = pares[k];
      if (!par) {
        velho.insertBefore(n, referencia);
        return;
      }
      if (par.nodeType === 1) fundir(par, n);
      else if (par.nodeValue !== n.nodeValue) par.nodeValue = n.nodeValue;
      if (par === referencia) referencia = par.nextSibling;
      else velho.insertBefore(par, referencia);
    });
  }

  /* --- What the view shows ------------------------------------------------------------------ */

  var vista = {
    /* After finishing, the user asked to change the answer: the fields stay shown. */
    editando: false,

    /* Shows the fields instead of the thank-you while editing, and the follow-up once a score
       is on screen. `raiz` is the page or a fragment about to be merged. */
    ajustar: function (raiz) {
      var campos = raiz.querySelector("#nps-campos");
      var obrigado = raiz.querySelector("#nps-obrigado");
      var seguimento = raiz.querySelector("#nps-seguimento");
      if (this.editando && campos) {
        campos.removeAttribute("hidden");
        if (obrigado) obrigado.setAttribute("hidden", "");
      }
      if (seguimento && notaEscolhida() !== null) seguimento.removeAttribute("hidden");
    },

    mostrarSeguimento: function () {
      var seguimento = document.getElementById("nps-seguimento");
      if (seguimento && seguimento.hidden) {
        seguimento.hidden = false;
        atualizarContagem();
      }
    },

    botaoOcupado: function (ocupado) {
      var botao = document.getElementById("finalizar");
      if (!botao) return;
      if (ocupado) botao.setAttribute("aria-disabled", "true");
      else botao.removeAttribute("aria-disabled");
    },

    marcarNotaPendente: function (pendente) {
      if (pendente) formulario().setAttribute("data-nota-pendente", "");
      else formulario().removeAttribute("data-nota-pendente");
    }
  };

  /* The fragment tells what is stored. Text the user is still editing (changed since, or the
     field has the focus: the server trims what it stores) and a score chosen meanwhile are kept.
     Returns false when the reply is not the form's fragment. */
  function aplicarFragmento(html) {
    var molde = document.createElement("template");
    molde.innerHTML = html;
    var novo = molde.content.querySelector("#nps-form");
    if (!novo) return false;
    vista.ajustar(molde.content);

    var campo = campoJustificativa();
    var emEdicao = fila.alterado.justificativa || document.activeElement === campo || situacaoDoTexto() === "excede";
    var digitado = campo.value;
    var nota = fila.alterado.nota ? notaEscolhida() : null;
    var estavaNosCampos = document.getElementById("nps-campos").contains(document.activeElement);

    fundir(formulario(), novo);

    campo = campoJustificativa();
    var valor = emEdicao ? digitado : campo.defaultValue;
    if (campo.value !== valor) campo.value = valor;
    var guardada = parseInt(formulario().getAttribute("data-nota"), 10);
    var marcar = fila.alterado.nota ? nota : (isNaN(guardada) ? null : guardada);
    root.querySelectorAll("input[name=nota]").forEach(function (opcao) {
      opcao.checked = parseInt(opcao.value, 10) === marcar;
    });
    vista.ajustar(document);
    var campos = document.getElementById("nps-campos");
    if (estavaNosCampos && campos.hidden) {
      var obrigado = document.getElementById("nps-obrigado");
      if (obrigado) obrigado.focus();
    }
    vista.marcarNotaPendente(fila.notaPendente);
    vista.botaoOcupado(fila.finalizando);
    atualizarContagem();
    return true;
  }

  /* --- The save queue ------------------------------------------------------------------------- */

  /* One save at a time, in order: a change made while a save runs is sent after it, so the
     stored values always end as the last ones chosen. A save that failed for a reason that may
     pass (no connection, the server down or failing) is tried again by itself, after 1, 2, 4 ...
     up to 30 seconds, at once when the connection returns, or when the user asks. Every field of
     the queue's state is changed by the queue's own methods only. */
  function FilaDeSalvamento() {
    /* What changed since the last successful save; a failed save leaves its fields marked, so
       the next one carries them again. */
    this.alterado = { nota: false, justificativa: false };
    /* A save asked for and not sent yet, and whether it finishes. */
    this.pedido = false;
    this.pedidoFinaliza = false;
    this.emVoo = false;
    /* A finish asked for and not yet answered: the button does nothing meanwhile. */
    this.finalizando = false;
    /* The last failure that may pass: { finaliza } while a new try is due. */
    this.falha = null;
    this.tentativas = 0;
    this.temporizador = 0;
    /* The score on screen is not the stored one: its save failed. */
    this.notaPendente = false;
    /* A text the server refused as too long: kept out of the saves, like one counted too long. */
    this.textoRecusado = null;
  }

  FilaDeSalvamento.prototype.marcar = function (campo) { this.alterado[campo] = true; };

  FilaDeSalvamento.prototype.salvar = function (finalizar) {
    this.pedido = true;
    if (finalizar) {
      this.pedidoFinaliza = true;
      this.finalizando = true;
      vista.botaoOcupado(true);
    }
    this.enviarProximo();
  };

  /* The body of the next PATCH, the one place it is built. A justification that does not fit
     stays out, so the score is saved without it. A preview stores nothing, so its body always
     carries the whole answer. Returns { corpo, enviados: { nota, justificativa } }. */
  FilaDeSalvamento.prototype.montar = function (finalizar) {
    var corpo = {};
    var nota = notaEscolhida();
    var campo = campoJustificativa();
    var cabe = campo && situacaoDoTexto() !== "excede" && situacaoDoTexto() !== "recusado";
    var enviados = {
      nota: nota !== null && (this.alterado.nota || finalizar),
      justificativa: Boolean(cabe && (this.alterado.justificativa || (finalizar && campo.value.trim() !== "")))
    };
    if (previa) {
      if (nota !== null) corpo.nota = nota;
      if (cabe) corpo.justificativa = campo.value;
      if (finalizar || formulario().getAttribute("data-status") === "respondido") corpo.finalizar = true;
      if (!enviados.nota && !enviados.justificativa && !finalizar) corpo = {};
    } else {
      if (enviados.nota) corpo.nota = nota;
      if (enviados.justificativa) corpo.justificativa = campo.value;
      if (finalizar) corpo.finalizar = true;
    }
    return { corpo: corpo, enviados: enviados };
  };

  FilaDeSalvamento.prototype.enviarProximo = function () {
    if (this.emVoo || !this.pedido) return;
    /* A finish whose save failed rides with every later save until one succeeds. */
    var finalizar = this.pedidoFinaliza || (this.falha !== null && this.falha.finaliza);
    this.pedido = false;
    this.pedidoFinaliza = false;
    clearTimeout(this.temporizador);
    this.temporizador = 0;
    var montado = this.montar(finalizar);
    if (Object.keys(montado.corpo).length === 0) {
      if (finalizar) this.terminarFinalizacao();
      return;
    }
    var enviados = montado.enviados;
    if (enviados.nota) this.alterado.nota = false;
    if (enviados.justificativa) this.alterado.justificativa = false;
    this.emVoo = true;
    root.setAttribute("data-estado", "salvando");
    if (finalizar) anunciar(texto("enviando"));
    var fila = this;
    fetch(endpoint, {
      method: "PATCH",
      headers: { "Content-Type": "application/json", "HX-Request": "true" },
      body: JSON.stringify(montado.corpo),
      credentials: "same-origin"
    }).then(function (resposta) {
      return fila.lerResposta(montado.corpo, resposta);
    }, function () {
      return { estado: "erro", falha: navigator.onLine === false ? "semConexao" : "servidorFora" };
    }).then(function (resultado) {
      fila.emVoo = false;
      if (resultado.estado === "repetir") {
        /* The same save again, without the refused text. */
        fila.alterado.justificativa = true;
        if (enviados.nota) fila.alterado.nota = true;
        atualizarContagem();
        fila.salvar(finalizar);
        return;
      }
      if (resultado.estado === "salvo") fila.concluirSalvo(montado.corpo, enviados, finalizar);
      else fila.concluirFalha(enviados, finalizar, resultado.falha);
      root.setAttribute("data-estado", fila.pedido ? "salvando" : resultado.estado);
      fila.enviarProximo();
    });
  };

  /* Resolves with { estado: "salvo" | "repetir" | "erro", falha } once the reply is taken in.
     The reply's body is read only as one of the service's JSON error codes and is never shown:
     a proxy's error page gets the same fixed sentence. */
  FilaDeSalvamento.prototype.lerResposta = function (corpo, resposta) {
    var fila = this;
    return resposta.text().then(function (corpoDaResposta) {
      var tipo = resposta.headers.get("Content-Type") || "";
      if (resposta.ok && (tipo.indexOf("text/html") !== 0 || aplicarFragmento(corpoDaResposta))) return { estado: "salvo" };
      var codigo = "";
      if (!resposta.ok && tipo.indexOf("application/json") === 0) {
        try { codigo = String(JSON.parse(corpoDaResposta).error || ""); } catch (e) { codigo = ""; }
      }
      if (codigo === "justificativa muito longa" && "justificativa" in corpo) {
        fila.textoRecusado = corpo.justificativa;
        return { estado: "repetir" };
      }
      return { estado: "erro", falha: kCodigosConhecidos.indexOf(codigo) >= 0 ? codigo : "falhaNoServidor" };
    }, function () {
      return { estado: "erro", falha: "servidorFora" };
    });
  };

  FilaDeSalvamento.prototype.terminarFinalizacao = function () {
    this.finalizando = false;
    vista.botaoOcupado(false);
  };

  FilaDeSalvamento.prototype.concluirSalvo = function (corpo, enviados, finalizar) {
    this.falha = null;
    this.tentativas = 0;
    if (!this.alterado.nota) {
      this.notaPendente = false;
      vista.marcarNotaPendente(false);
    }
    if (finalizar) this.terminarFinalizacao();
    var nota = notaEscolhida();
    if (finalizar) {
      /* The thank-you says it; nothing else is announced. */
      anunciar("");
    } else {
      var frase = enviados.nota && enviados.justificativa ? texto("salvoAmbos", { nota: corpo.nota })
        : enviados.nota ? texto("salvoNota", { nota: corpo.nota }) : texto("salvoMotivo");
      var aviso = enviados.justificativa ? avisoDaContagem() : "";
      anunciar(aviso ? frase + " " + aviso : frase);
    }
    if (enviados.nota || enviados.justificativa) avisarHost("salvo", nota === null ? {} : { nota: nota });
    if (finalizar) {
      avisarHost("finalizado", { nota: corpo.nota, agradecido: !vista.editando });
      interacaoAvisada = false;
    }
  };

  FilaDeSalvamento.prototype.concluirFalha = function (enviados, finalizar, falha) {
    if (enviados.nota) {
      this.alterado.nota = true;
      this.notaPendente = true;
      vista.marcarNotaPendente(true);
    }
    if (enviados.justificativa) this.alterado.justificativa = true;
    var passageira = kCodigosConhecidos.indexOf(falha) < 0;
    var oQue = finalizar ? texto("naoEnviada")
      : enviados.nota ? texto("naoSalvaNota", { nota: notaEscolhida() }) : texto("naoSalvoMotivo");
    mostrarErro(oQue + " " + texto(falha), passageira);
    if (!passageira) {
      if (finalizar) this.terminarFinalizacao();
      this.falha = null;
      return;
    }
    /* A finish that failed stays asked for: the next try sends it again. */
    this.falha = { finaliza: finalizar || (this.falha !== null && this.falha.finaliza) };
    if (!finalizar && !(this.falha.finaliza)) this.terminarFinalizacao();
    this.agendarNovaTentativa();
  };

  FilaDeSalvamento.prototype.agendarNovaTentativa = function () {
    var espera = Math.min(kMaiorRetentativaMs, kPrimeiraRetentativaMs * Math.pow(2, this.tentativas));
    this.tentativas++;
    clearTimeout(this.temporizador);
    var fila = this;
    this.temporizador = setTimeout(function () {
      fila.temporizador = 0;
      fila.tentarDeNovo();
    }, espera);
  };

  /* Sends again what failed, now: the user asked, the connection returned, or the wait ended. */
  FilaDeSalvamento.prototype.tentarDeNovo = function () {
    if (!this.falha || this.emVoo) return;
    this.salvar(this.falha.finaliza);
  };

  var fila = new FilaDeSalvamento();

  /* --- Pauses ---------------------------------------------------------------------------------- */

  /* Typing and the arrow keys are saved after a short pause, not on every key. */
  var pausas = {
    texto: 0,
    nota: 0,
    adiar: function (qual, ms) {
      clearTimeout(this[qual]);
      var pausas = this;
      this[qual] = setTimeout(function () { pausas[qual] = 0; fila.salvar(false); }, ms);
    },
    /* Cancels the pause `qual`; true when one was pending. */
    cancelar: function (qual) {
      var havia = Boolean(this[qual]);
      clearTimeout(this[qual]);
      this[qual] = 0;
      return havia;
    },
    /* Cancels both; true when either was pending (its save is then the caller's to send). */
    cancelarTodas: function () {
      var texto = this.cancelar("texto");
      return this.cancelar("nota") || texto;
    }
  };

  /* --- Events ---------------------------------------------------------------------------------- */

  function ehOpcaoDeNota(elemento) {
    return elemento && elemento.tagName === "INPUT" && elemento.name === "nota";
  }

  var viaSetas = false;
  var interacaoAvisada = false;

  function notaMudou() {
    fila.marcar("nota");
    limparErroDaEscala();
    vista.mostrarSeguimento();
  }

  /* Arrows move across the scale without a save on every step: the score is saved after a short
     pause, or when the focus leaves the scale. A click, Space or Enter saves at once. */
  root.addEventListener("keydown", function (evento) {
    if (!ehOpcaoDeNota(evento.target)) return;
    if (/^Arrow/.test(evento.key)) {
      viaSetas = true;
      return;
    }
    if (evento.key !== "Enter") return;
    /* Enter on a score chooses it, as Space does, instead of submitting the form. */
    evento.preventDefault();
    if (evento.target.checked && !pausas.nota) return;
    evento.target.checked = true;
    notaMudou();
    pausas.cancelarTodas();
    fila.salvar(false);
  });

  root.addEventListener("keyup", function () { viaSetas = false; });

  root.addEventListener("change", function (evento) {
    if (!ehOpcaoDeNota(evento.target)) return;
    notaMudou();
    if (viaSetas) {
      viaSetas = false;
      pausas.adiar("nota", kPausaSetasMs);
      return;
    }
    pausas.cancelarTodas();
    fila.salvar(false);
  });

  var avisoPendente = 0;
  root.addEventListener("input", function (evento) {
    if (evento.target.id !== "justificativa") return;
    fila.marcar("justificativa");
    var antes = evento.target.getAttribute("aria-invalid") === "true";
    atualizarContagem();
    var depois = evento.target.getAttribute("aria-invalid") === "true";
    clearTimeout(avisoPendente);
    if (depois && !antes) {
      /* Passing the limit is said at once; nothing is saved for such a text. */
      anunciar(document.getElementById("justificativa-contagem").textContent + ".");
    } else if (depois) {
      avisoPendente = setTimeout(function () {
        anunciar(document.getElementById("justificativa-contagem").textContent + ".");
      }, kPausaAvisoMs);
    }
    pausas.adiar("texto", kPausaTextoMs);
  });

  root.addEventListener("focusout", function (evento) {
    var saiu = evento.relatedTarget;
    if (evento.target.id === "justificativa" && pausas.cancelar("texto")) fila.salvar(false);
    var escala = document.getElementById("nps-escala");
    if (ehOpcaoDeNota(evento.target) && pausas.nota && !(saiu && escala.contains(saiu))) {
      pausas.cancelar("nota");
      fila.salvar(false);
    }
  });

  root.addEventListener("click", function (evento) {
    if (!evento.target.closest || !evento.target.closest("#nps-mudar")) return;
    vista.editando = true;
    vista.ajustar(document);
    anunciar("");
    var alvo = root.querySelector("input[name=nota]:checked") || document.getElementById("nota-1");
    alvo.focus();
  });

  root.addEventListener("submit", function (evento) {
    evento.preventDefault();
    if (fila.finalizando) return;
    pausas.cancelarTodas();
    if (notaEscolhida() === null) {
      erroNaEscala(texto("escolhaUmaNota"));
      var primeira = document.getElementById("nota-1");
      if (primeira) primeira.focus();
      return;
    }
    var situacao = situacaoDoTexto();
    if (situacao === "excede" || situacao === "recusado") {
      /* Never finished without the text the user wrote: it is shortened first. */
      mostrarErro(texto("encurteAntes") + " " + textoDaContagem() + ".", false);
      campoJustificativa().focus();
      fila.salvar(false);
      return;
    }
    vista.editando = false;
    fila.salvar(true);
  });

  tentarBotao.addEventListener("click", function () { fila.tentarDeNovo(); });
  window.addEventListener("online", function () { fila.tentarDeNovo(); });

  /* Esc inside the frame closes the host's window, as Esc outside it does. */
  document.addEventListener("keydown", function (evento) {
    if (evento.key === "Escape" && !evento.defaultPrevented) avisarHost("fechar", {});
  });

  /* After finishing, the host closes its window by itself unless the user is still at work here:
     the first key or touch after the finish tells it so. */
  function avisarInteracao() {
    if (interacaoAvisada || formulario().getAttribute("data-status") !== "respondido") return;
    interacaoAvisada = true;
    avisarHost("interacao", {});
  }
  document.addEventListener("keydown", avisarInteracao, true);
  document.addEventListener("pointerdown", avisarInteracao, true);

  /* What a pause was still holding back is sent when the page goes away (the host closed its
     window, the user left). */
  window.addEventListener("pagehide", function () {
    var pausado = pausas.cancelarTodas();
    if (!pausado && !fila.alterado.justificativa && !fila.alterado.nota) return;
    var corpo = fila.montar(false).corpo;
    if (Object.keys(corpo).length === 0) return;
    fetch(endpoint, {
      method: "PATCH",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(corpo),
      credentials: "same-origin",
      keepalive: true
    }).catch(function () {});
  });

  atualizarContagem();
})();
